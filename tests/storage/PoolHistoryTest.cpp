// Pool and history files through the operations the services, imports and query use.
#include "app/TextCodec.h"
#include "storage/DbTime.h"
#include "storage/IdTypes.h"
#include "storage/SqlText.h"
#include "tests/storage/StorageTest.h"

#include <sqlite3.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace {

using Pool = StorageTest;

// Collects the bare names of what sits directly in the folder, without descending, so a test can
// prove that no pool or history file was created; std::filesystem throws if the folder itself is
// missing.
std::vector<std::string> FolderEntries(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) {
        names.push_back(e.path().filename().string());
    }
    return names;
}

// Row sink for SearchHistoryFromDb that keeps each row's texts in order, so a test can compare the
// P2PID column and the running numbers of a search.
class ListSink : public IHistoryRowSink {
public:
    // Pre-fills `existing` empty rows, so RowCount reports a list that already holds that many;
    // the search's own rows are then appended after them, and rows[existing] is the first one it
    // wrote.
    explicit ListSink(int existing = 0) : rows(static_cast<size_t>(existing)) {}
    int RowCount() const override { return static_cast<int>(rows.size()); }
    // The record argument is ignored: the tests check only the six texts the search hands over per
    // row.
    void AppendRow(const std::vector<std::string>& texts, const P2pHistoryInfo&) override { rows.push_back(texts); }
    std::vector<std::vector<std::string>> rows;
};

} // namespace

// Known type codes map to fixed file names; any other code yields an empty path, and each
// operation on it returns -99 (GetAvailableNum 0, the duplicate check false) without creating a
// file or logging a line.
TEST_F(Pool, FileNamesAndCodesWithoutFiles)
{
    CMyDataInfP2p db(Site());
    const std::pair<int, const char*> names[] = {
        {0, "danale"},
        {1, "goolink"},
        {2, "eyeplus"},
        {3, "tutk"},
        {5, "tuya"},
        {6, "kx20plus_consume"},
        {7, "tuyanvr"},
        {11, "kx20plus_nvr"},
        {12, "kx20pro_consume"},
        {13, "kx20pro_4gdirect"},
        {14, "kx20pro_nvr"},
        {15, "tencentiot"},
        {18, "dot"},
        {4607, "macaddr"},
    };
    // Each known code gives "<name>_avail.db" for its pool and "<name>_history.db" for its history
    // under Folder(); computing a path alone creates nothing, which the empty folder at the end
    // confirms.
    for (const auto& [type, name] : names) {
        EXPECT_EQ(db.GetAvailableDbPath(type), Folder() + "/" + name + "_avail.db");
        EXPECT_EQ(db.GetHistoryDbPath(type), Folder() + "/" + name + "_history.db");
    }

    // Unknown codes include the gaps between known ones, a negative, the neighbour of 4607 and the
    // largest int, so no arithmetic on the code can reach a file name.
    for (int type : {4, 8, 9, 10, 16, 17, 19, -1, 4606, 0x7FFFFFFF}) {
        SCOPED_TRACE(type);
        P2pAvailInfo entry = MakeEntry("X");
        P2pHistoryInfo record = MakeRecord("X", "SN");
        ListSink sink;
        EXPECT_EQ(db.GetAvailableDbPath(type), "");
        EXPECT_EQ(db.GetHistoryDbPath(type), "");
        EXPECT_EQ(db.GetAvailableFromDb(type, entry), -99);
        EXPECT_EQ(db.DelAvailableFromDb(type, "X"), -99);
        EXPECT_EQ(db.GetHistoryFromDb_bySN(type, "SN", record), -99);
        EXPECT_EQ(db.InsertHistoryToDb(type, record), -99);
        EXPECT_EQ(db.GetAvailableNum(type), 0);
        EXPECT_FALSE(db.CheckP2pIDBeforeImport(type, "X"));
        EXPECT_EQ(db.ImportAvailableToDb(type, MakeBatch({"A"})), -99);
        EXPECT_EQ(db.ClearAvailableDB(type), -99);
        EXPECT_EQ(db.SearchHistoryFromDb(type, "", sink), -99);
        EXPECT_EQ(db.HandOutFromPool(type, "SN", "U", "D", record), -99);
        EXPECT_EQ(db.PurgeHandedOutFromPool(type), -99);
    }
    // After every rejected call the folder is still empty and nothing was logged: the unknown code
    // is turned away before any file is opened.
    EXPECT_TRUE(FolderEntries(Folder()).empty());
    EXPECT_TRUE(TakeLog().empty());
}

TEST_F(Pool, FreshPoolImportsAndHandsOutInOrder)
{
    CMyDataInfP2p db(Site());
    const int type = 3;
    const std::string path = db.GetAvailableDbPath(type);
    // On a missing file the schema check creates the pool table and answers 1.
    EXPECT_EQ(db.CheckAvailableDB(path), 1);
    {
        // The table name reaches the file as UTF-8.
        RawDb raw(path);
        // Compares the raw bytes of the table name as sqlite_master holds them, so a name written
        // in another encoding would fail here.
        EXPECT_EQ(raw.Column("select name from sqlite_master where type='table' and name not like 'sqlite%'"),
                  std::vector<std::string>{"\xE5\x8F\xAF\xE7\x94\xA8"});
    }
    // Pre-filled entry: on an empty pool the read answers 0 and leaves the entry exactly as it
    // was.
    P2pAvailInfo entry = MakeEntry("untouched", "untouched");
    EXPECT_EQ(db.GetAvailableFromDb(type, entry), 0);
    EXPECT_STREQ(entry.P2PID, "untouched");
    EXPECT_EQ(db.GetAvailableNum(type), 0);

    // 10 entries, 2 of them already in the pool: 8 stored, one ImportTime for the batch.
    ASSERT_EQ(db.ImportAvailableToDb(type, MakeBatch({"P1", "P2"})), 2);
    // Taken before the import; the stored ImportTime has one-second resolution, hence the
    // one-second slack in the check below.
    const int64_t before = static_cast<int64_t>(std::time(nullptr));
    // Ten entries with a quote, non-ASCII bytes and the two P2PIDs already stored, so 10 - 2 = 8
    // are new and the pool holds 10.
    P2pImportBatch batch = MakeBatch({"Z9", "P2", "A1", "it's", "\xB2\xE2\xCA\xD4", "P1", "M5", "B7", "C3", "D4"});
    EXPECT_EQ(db.ImportAvailableToDb(type, batch), 8);
    EXPECT_EQ(db.GetAvailableNum(type), 10);
    RawDb raw(path);
    // ImportIndex above 2 selects the second batch's rows, relying on the first batch being
    // numbered 1 and 2; all eight share one ImportTime.
    auto stamps = raw.Column("select distinct ImportTime from 可用 where ImportIndex > 2");
    ASSERT_EQ(stamps.size(), 1u);
    EXPECT_GE(ParseDbTime(stamps[0].c_str()), before - 1);

    // Hand-out order is import order (batch key order), not P2PID order.
    const std::vector<std::string> order = {"P1", "P2", "Z9", "A1", "it's", "\xB2\xE2\xCA\xD4", "M5", "B7", "C3", "D4"};
    // Each round peeks at the head with GetAvailableFromDb and removes it with DelAvailableFromDb:
    // P1 and P2 first, from the first batch, then the second batch in its own order with its two
    // duplicates gone.
    for (const auto& expected : order) {
        ASSERT_EQ(db.GetAvailableFromDb(type, entry), 1);
        EXPECT_EQ(entry.P2PID, expected);
        EXPECT_EQ(std::string(entry.P2PDATA), "DATA-" + expected);
        ASSERT_EQ(db.GetAvailableFromDb(type, entry), 1); // reading does not take it
        EXPECT_EQ(entry.P2PID, expected);
        EXPECT_EQ(db.DelAvailableFromDb(type, expected), 1);
    }
    EXPECT_EQ(db.GetAvailableFromDb(type, entry), 0);
    // Deleting a P2PID that is not in the pool still answers 1: a delete touching no row counts as
    // done.
    EXPECT_EQ(db.DelAvailableFromDb(type, "not there"), 1);

    // Clearing keeps the sequence: later imports number on above the old ones.
    ASSERT_EQ(db.ImportAvailableToDb(type, MakeBatch({"N1", "N2"})), 2);
    // Highest number handed out before the clear; the next import must number above it, so
    // clearing the rows leaves the numbering where it was.
    const int highest = std::stoi(raw.Value("select max(ImportIndex) from 可用"));
    EXPECT_EQ(db.ClearAvailableDB(type), 1);
    EXPECT_EQ(db.GetAvailableNum(type), 0);
    ASSERT_EQ(db.ImportAvailableToDb(type, MakeBatch({"N3"})), 1);
    EXPECT_GT(std::stoi(raw.Value("select ImportIndex from 可用")), highest);
    EXPECT_TRUE(TakeLog().empty());
}

// Ids run K1000 down to K744; i % 37 == 5 picks i = 5, 42, 79, 116, 153, 190 and 227, seven ids
// imported first, so the big batch adds 257 - 7 = 250 rows.
TEST_F(Pool, LargeBatchKeepsItsOrderAndSkipsOnlyTheDuplicates)
{
    CMyDataInfP2p db(Site());
    const int type = 13;
    db.CheckAvailableDB(db.GetAvailableDbPath(type));
    std::vector<std::string> already;
    std::vector<std::string> ids;
    for (int i = 0; i < 257; ++i) {
        // Descending names, so order by P2PID would differ from import order.
        ids.push_back("K" + std::to_string(1000 - i));
        if (i % 37 == 5) {
            already.push_back(ids.back());
        }
    }
    // ids[3] again at the end: the repeat inside one batch is skipped like a pool duplicate, so
    // the count stays 250, and the first occurrence keeps its place.
    ids.push_back(ids[3]); // the same P2PID twice within the batch
    // The seven pre-imported ids come first in ImportIndex order, then the remaining batch ids in
    // batch order, not in P2PID order.
    ASSERT_EQ(db.ImportAvailableToDb(type, MakeBatch(already)), static_cast<int>(already.size()));
    EXPECT_EQ(db.ImportAvailableToDb(type, MakeBatch(ids)), static_cast<int>(257 - already.size()));
    std::vector<std::string> expected = already;
    for (int i = 0; i < 257; ++i) {
        if (i % 37 != 5) {
            expected.push_back(ids[static_cast<size_t>(i)]);
        }
    }
    EXPECT_EQ(RawDb(db.GetAvailableDbPath(type)).Column("select P2PID from 可用 order by ImportIndex"), expected);
}

// Pool file with the older table lacking ImportIndex, holding two rows, OLD-B inserted before
// OLD-A.
TEST_F(Pool, OldPoolFileGetsImportIndexOnce)
{
    CMyDataInfP2p db(Site());
    const int type = 0;
    const std::string path = db.GetAvailableDbPath(type);
    {
        RawDb old(path);
        ASSERT_EQ(old.Exec("create table 可用 (P2PID TEXT NOT NULL UNIQUE, P2PDATA TEXT NOT NULL, "
                           "ImportTime TEXT NOT NULL);"
                           "insert into 可用 values ('OLD-B', 'db', '2020-01-02 03:04:05');"
                           "insert into 可用 values ('OLD-A', 'da', '');"),
                  SQLITE_OK);
    }
    // False on the old file, when the column has to be added; true on the second call, when it is
    // already there: the upgrade happens once.
    EXPECT_FALSE(db.CheckAvailableTabUpdate(path));
    EXPECT_TRUE(db.CheckAvailableTabUpdate(path));
    EXPECT_EQ(db.CheckAvailableDB(path), 1);
    RawDb raw(path);
    // The upgrade gives existing rows no ImportIndex; both read back as "<null>".
    EXPECT_EQ(raw.Column("select ImportIndex from 可用"), (std::vector<std::string>{"<null>", "<null>"}));

    // Rows imported into an upgraded file have no ImportIndex either: import order holds,
    // through an index rather than a sort per hand-out.
    ASSERT_EQ(db.ImportAvailableToDb(type, MakeBatch({"NEW-2", "NEW-1"})), 2);
    // Hand-out orders by ImportIndex then rowid; SQLite sorts NULLs first, so rows without a
    // number go out in rowid order, i.e. insertion order, and an index serves the order because
    // the plan has no TEMP B-TREE.
    std::string plan = raw.Plan("select P2PID, P2PDATA, ImportTime from 可用 order by ImportIndex, rowid LIMIT 1;");
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
    P2pAvailInfo entry;
    std::vector<std::string> got;
    while (db.GetAvailableFromDb(type, entry) == 1) {
        got.push_back(entry.P2PID);
        if (got.size() == 1) {
            // The first row out is OLD-B, and its stored text time parses to the same value
            // ParseDbTime gives.
            EXPECT_EQ(entry.ImportTime, ParseDbTime("2020-01-02 03:04:05"));
        }
        ASSERT_EQ(db.DelAvailableFromDb(type, entry.P2PID), 1);
    }
    // All four rows lack ImportIndex, so rowid alone orders them: OLD-B, OLD-A, then NEW-2 and
    // NEW-1 in batch order.
    EXPECT_EQ(got, (std::vector<std::string>{"OLD-B", "OLD-A", "NEW-2", "NEW-1"}));
    EXPECT_TRUE(TakeLog().empty());

    // A file that exists but holds no table (left by an open of a missing file) gets one.
    const std::string empty = db.GetAvailableDbPath(1);
    // Counting on a missing file opens it, leaving an empty database file with no table; the
    // schema check then adds the table to it.
    EXPECT_EQ(db.GetAvailableNum(1), 0); // creates the empty file, as before
    ASSERT_TRUE(fs::exists(empty));
    EXPECT_EQ(db.CheckAvailableDB(empty), 1);
    EXPECT_EQ(db.ImportAvailableToDb(1, MakeBatch({"X"})), 1);
}

// Both hand-out and prefix checks must run on indexes of a freshly created pool: no sort for the
// head, an index seek for a case-insensitive range.
TEST_F(Pool, FreshPoolLookupsNeedNoSortAndNoScan)
{
    CMyDataInfP2p db(Site());
    const std::string path = db.GetAvailableDbPath(2);
    db.CheckAvailableDB(path);
    RawDb raw(path);
    std::string next = raw.Plan("select P2PID, P2PDATA, ImportTime from 可用 order by ImportIndex, rowid LIMIT 1;");
    EXPECT_EQ(next.find("TEMP B-TREE"), std::string::npos) << next;
    // A prefix check takes the form of a NOCASE range, here "a" becoming [a, b); the plan must
    // SEARCH the NOCASE index for it.
    std::string prefix = raw.Plan("SELECT EXISTS (SELECT 1 FROM 可用 WHERE P2PID COLLATE NOCASE >= 'a' AND P2PID "
                                  "COLLATE NOCASE < 'b')");
    EXPECT_NE(prefix.find("SEARCH"), std::string::npos) << prefix;
    EXPECT_NE(prefix.find("idx_avail_p2pid_nocase"), std::string::npos) << prefix;
    // A range open at the top also uses the NOCASE index.
    std::string open = raw.Plan("SELECT EXISTS (SELECT 1 FROM 可用 WHERE P2PID COLLATE NOCASE >= 'a')");
    EXPECT_NE(open.find("idx_avail_p2pid_nocase"), std::string::npos) << open;
}

TEST_F(Pool, HistoryRecordsAndLookups)
{
    CMyDataInfP2p db(Site());
    const int type = 5;
    P2pHistoryInfo got = MakeRecord("junk", "junk");
    // Lookup on a history file that does not exist answers 0, does not create it, and leaves the
    // record's P2PID empty.
    EXPECT_EQ(db.GetHistoryFromDb_bySN(type, "SN1", got), 0);
    EXPECT_FALSE(fs::exists(db.GetHistoryDbPath(type)));
    EXPECT_EQ(got.P2PID[0], '\0');

    // Any bytes, quotes included, are stored and found exactly.
    const std::string serials[] = {"SN1", "it's", "\xB2\xE2\xCA\xD4-\xFF\x81", "a%b_c", "SN1 "};
    const int64_t before = static_cast<int64_t>(std::time(nullptr));
    for (size_t i = 0; i < std::size(serials); ++i) {
        P2pHistoryInfo r = MakeRecord("ID'" + std::to_string(i), serials[i], "U'" + std::to_string(i), "D\xB2\xE2");
        // Overwritten on insert: AllocTime holds the moment of writing, at least `before` minus
        // one second.
        r.AllocTime = 12345; // ignored: the moment of writing is stored
        EXPECT_EQ(db.InsertHistoryToDb(type, r), 1);
    }
    for (size_t i = 0; i < std::size(serials); ++i) {
        ASSERT_EQ(db.GetHistoryFromDb_bySN(type, serials[i], got), 1) << i;
        EXPECT_EQ(got.P2PID, "ID'" + std::to_string(i));
        EXPECT_EQ(got.SerialNo, serials[i]);
        EXPECT_EQ(got.UUID, "U'" + std::to_string(i));
        EXPECT_STREQ(got.DeviceType, "D\xB2\xE2");
        EXPECT_EQ(std::string(got.P2PDATA), "DATA-ID'" + std::to_string(i));
        EXPECT_EQ(got.ImportTime, 1700000000);
        EXPECT_GE(got.AllocTime, before - 1);
        EXPECT_EQ(got.UploadTime, 0);
        EXPECT_EQ(got.Type, type);
    }
    // Serial lookup is exact: a different letter case misses, and "_" is no wildcard, so "a_b_c"
    // does not find "a%b_c".
    EXPECT_EQ(db.GetHistoryFromDb_bySN(type, "sn1", got), 0);
    EXPECT_EQ(db.GetHistoryFromDb_bySN(type, "a_b_c", got), 0);

    // The key (P2PID, SerialNo) refuses the same pair twice, with the failure logged.
    EXPECT_EQ(db.InsertHistoryToDb(type, MakeRecord("ID'0", "SN1")), 0);
    auto log = TakeLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(
        CountLines(log, "CMyDataInfBase::ExcSQL",
                   "执行SQL失败: UNIQUE constraint failed: history.P2PID, history.SerialNo, SQL: insert into history"),
        1)
        << log[0];
    // The logged statement shows the quote doubled, as the value went into the SQL as an escaped
    // literal.
    EXPECT_NE(log[0].find("'ID''0', 'SN1'"), std::string::npos) << log[0];
    // Same P2PID with another serial is a new key and is accepted.
    EXPECT_EQ(db.InsertHistoryToDb(type, MakeRecord("ID'0", "SN2")), 1);

    // MAC look-up by P2PID works on the MAC history only.
    EXPECT_EQ(db.GetHistorySNFromDb_ByP2pid("MAC-1", got), 0);
    EXPECT_FALSE(fs::exists(db.GetHistoryDbPath(4607)));
    ASSERT_EQ(db.InsertHistoryToDb(4607, MakeRecord("MAC-1", "CAM-9")), 1);
    ASSERT_EQ(db.GetHistorySNFromDb_ByP2pid("MAC-1", got), 1);
    EXPECT_STREQ(got.SerialNo, "CAM-9");
    EXPECT_EQ(got.Type, 4607);
    // Exact match: the same P2PID in another letter case is not found.
    EXPECT_EQ(db.GetHistorySNFromDb_ByP2pid("mac-1", got), 0);

    // Look-ups by serial number and by P2PID use indexes, not a scan of the history.
    RawDb raw(db.GetHistoryDbPath(type));
    // SQLite names the index behind a table's first PRIMARY KEY or UNIQUE constraint
    // sqlite_autoindex_history_1; P2PID leads that key (P2PID, SerialNo), so a P2PID lookup can
    // seek it.
    std::string bySn = raw.Plan("SELECT * FROM history WHERE SerialNo = 'x';");
    std::string byId = raw.Plan("SELECT * FROM history WHERE P2PID = 'x';");
    EXPECT_NE(bySn.find("USING INDEX idx_history_serialno"), std::string::npos) << bySn;
    EXPECT_NE(byId.find("USING INDEX sqlite_autoindex_history_1"), std::string::npos) << byId;
}

// History file with the older six columns; the schema check must append UUID, UploadTime and
// ReportTime in that order and keep the row.
TEST_F(Pool, OldHistoryFileGetsMissingColumns)
{
    CMyDataInfP2p db(Site());
    const int type = 1;
    const std::string path = db.GetHistoryDbPath(type);
    {
        RawDb old(path);
        ASSERT_EQ(old.Exec("create table history (P2PID TEXT NOT NULL, SerialNo TEXT NOT NULL, DeviceType TEXT NOT "
                           "NULL, P2PDATA TEXT NOT NULL, ImportTime TEXT NOT NULL, AllocTime TEXT NOT NULL, "
                           "PRIMARY KEY(P2PID, SerialNo));"
                           "insert into history values ('OLD', 'SN-OLD', 'IPC', 'data', '2020-01-01 00:00:00', "
                           "'2021-01-01 00:00:00');"),
                  SQLITE_OK);
    }
    EXPECT_EQ(db.CheckHistoryDB(path), 1);
    RawDb raw(path);
    EXPECT_EQ(raw.Column("select name from pragma_table_info('history')"),
              (std::vector<std::string>{"P2PID", "SerialNo", "DeviceType", "P2PDATA", "ImportTime", "AllocTime", "UUID",
                                        "UploadTime", "ReportTime"}));
    P2pHistoryInfo got;
    ASSERT_EQ(db.GetHistoryFromDb_bySN(type, "SN-OLD", got), 1);
    // The old row reads back with an empty UUID and its original AllocTime.
    EXPECT_STREQ(got.UUID, "");
    EXPECT_EQ(got.AllocTime, ParseDbTime("2021-01-01 00:00:00"));
    // UploadTime written straight into the new column is read back parsed, so reads take the added
    // columns into account.
    ASSERT_EQ(raw.Exec("update history set UploadTime = '2022-02-02 02:02:02'"), SQLITE_OK);
    ASSERT_EQ(db.GetHistoryFromDb_bySN(type, "SN-OLD", got), 1);
    EXPECT_EQ(got.UploadTime, ParseDbTime("2022-02-02 02:02:02"));
    EXPECT_EQ(db.InsertHistoryToDb(type, MakeRecord("NEW", "SN-NEW")), 1);
    EXPECT_TRUE(TakeLog().empty());

    // A history table without any of the columns the upgrade adds fails each ALTER in turn,
    // logged, and the next one is still tried.
    const std::string broken = db.GetHistoryDbPath(2);
    {
        // Temporary RawDb, closed at the end of the statement, before the check opens the file.
        RawDb(broken).Exec("create table other (a TEXT)");
    }
    EXPECT_EQ(db.CheckHistoryTabUpdate(broken), 0);
    auto log = TakeLog();
    EXPECT_EQ(CountLines(log, "CMyDataInfP2p::CheckHistoryTabUpdate", "添加UUID字段失败: no such table: history"), 1);
    EXPECT_EQ(CountLines(log, "CMyDataInfP2p::CheckHistoryTabUpdate", "添加UploadTime字段失败: no such table: history"),
              1);
    EXPECT_EQ(CountLines(log, "CMyDataInfP2p::CheckHistoryTabUpdate", "添加ReportTime字段失败: no such table: history"),
              1);
}

TEST_F(Pool, DuplicateCheckBeforeImport)
{
    CMyDataInfP2p db(Site());
    for (int type : {3, 5, 4607}) {
        db.CheckAvailableDB(db.GetAvailableDbPath(type));
    }
    // Type 3 pool: five ids mixing letter case, '@', '[' and non-ASCII bytes; its history adds
    // "abcd" and "H%1".
    ASSERT_EQ(db.ImportAvailableToDb(3, MakeBatch({"POOL-AXC", "pool-mixed", "ab@x", "ab[x", "\xB2\xE2\xCA\xD4-1"})),
              5);
    ASSERT_EQ(db.InsertHistoryToDb(3, MakeRecord("abcd", "SN")), 1);
    ASSERT_EQ(db.InsertHistoryToDb(3, MakeRecord("H%1", "SN")), 1);
    ASSERT_EQ(db.ImportAvailableToDb(5, MakeBatch({"TUYA1:secret"})), 1);
    ASSERT_EQ(db.InsertHistoryToDb(4607, MakeRecord("00AABB", "SN")), 1);

    struct Case {
        int type;
        std::string id;
        bool found;
    };
    // Prefix match over pool and history, NOCASE. "ab@" becomes the range [ab@, abA), which holds
    // "ab@x"; "ab?" becomes [ab?, ab@), which ends just below it. The empty key matches any stored
    // row.
    const Case cases[] = {
        {3, "ABC", true},        // prefix of a history P2PID, case ignored
        {3, "abcd", true},       // whole
        {3, "abcde", false},     // longer than anything stored
        {3, "pool-", true},      // prefix in the pool
        {3, "POOL-MIXED", true}, // case ignored in the pool
        {3, "POOL-A_C", false},  // "_" is a plain character now, not a wildcard
        {3, "POOL-%", false},    // so is "%"
        {3, "H%", true},         // and matches itself
        {3, "H_", false},
        {3, "ab@", true},      // the range ends right after '@' ...
        {3, "ab?", false},     // ... and starts right at it
        {3, "\xB2\xE2", true}, // GBK bytes compared exactly
        {3, "\xB2\xE3", false},
        {3, "", true}, // the empty key matches every row
        {3, "zzz", false},
        {5, "TUYA1:other", true}, // Tuya: only what precedes ":"
        {5, "tuya1", true},
        {5, "TUYA2:x", false},
        {4607, "MAC=00AA,foo", true}, // the address between "MAC=" and ","
        {4607, "MAC=00AC,foo", false},
        {4607, "00AABB", true},
        {4607, "MAC=00AA", false}, // no comma: the whole text is the key
    };
    std::vector<std::string> ids;
    for (const auto& c : cases) {
        EXPECT_EQ(db.CheckP2pIDBeforeImport(c.type, c.id), c.found) << c.type << " " << c.id;
        if (c.type == 3) {
            ids.push_back(c.id);
        }
    }
    // The batch form gives the same answers.
    std::vector<bool> found;
    db.CheckP2pIDsBeforeImport(3, ids, found);
    ASSERT_EQ(found.size(), ids.size());
    for (size_t i = 0, k = 0; i < std::size(cases); ++i) {
        if (cases[i].type == 3) {
            EXPECT_EQ(found[k++], cases[i].found) << cases[i].id;
        }
    }
    // A type whose files do not exist yet finds nothing and creates nothing.
    EXPECT_FALSE(db.CheckP2pIDBeforeImport(18, "X"));
    EXPECT_FALSE(fs::exists(db.GetAvailableDbPath(18)));
    EXPECT_FALSE(fs::exists(db.GetHistoryDbPath(18)));

    // Prefix ranges in the history seek its NOCASE index as well.
    RawDb raw(db.GetHistoryDbPath(3));
    std::string plan = raw.Plan("SELECT EXISTS (SELECT 1 FROM history WHERE P2PID COLLATE NOCASE >= 'a' AND P2PID "
                                "COLLATE NOCASE < 'b')");
    EXPECT_NE(plan.find("idx_history_p2pid_nocase"), std::string::npos) << plan;
    EXPECT_TRUE(TakeLog().empty());
}

// MAC files store whole lines; the check compares the text between "MAC=" and "," of the candidate
// with the same part of stored lines, case ignored, in pool and history.
TEST_F(Pool, MacDuplicateCheckComparesTheAddressOfStoredLines)
{
    CMyDataInfP2p db(Site());
    const int mac = kMacTypeCode;
    const std::string pool = db.GetAvailableDbPath(mac);
    const std::string history = db.GetHistoryDbPath(mac);
    db.CheckAvailableDB(pool);
    // Stored as the MAC import stores them: the whole line.
    const std::vector<std::string> lines = {"MAC=00:1A:2B:3C:4D:01,SN=A", "00:1A:2B:3C:4D:99",
                                            "X\xB2\xE2MAC=AB:CD,\xCA\xD4", "MAC=EF:01"};
    ASSERT_EQ(db.ImportAvailableToDb(mac, MakeBatch(lines)), 4);
    ASSERT_EQ(db.InsertHistoryToDb(mac, MakeRecord("MAC=00:1a:2b:3c:4d:02,SN=B", "CAM-B")), 1);
    EXPECT_EQ(RawDb(pool).Column("select P2PID from 可用 order by ImportIndex"), lines);

    struct Case {
        std::string line;
        bool found;
    };
    // The address must match whole: a shorter or longer address is another one. A bare address
    // meets a line's address and vice versa; a stored text lacking "," has none; a candidate
    // lacking "," is used whole as a prefix.
    const Case cases[] = {
        {"MAC=00:1a:2b:3c:4d:01,SN=other", true}, // the address of a pool line, other letter case
        {"MAC=00:1A:2B:3C:4D:02,", true},         // of a history line
        {"MAC=00:1A:2B:3C:4D:03,SN=A", false},
        {"MAC=00:1A:2B:3C:4D:0,SN=A", false}, // a part of an address is another address
        {"MAC=00:1A:2B:3C:4D:011,SN=A", false},
        {"00:1a:2b:3c:4d:02", true},       // a bare address meets a stored line's
        {"MAC=00:1A:2B:3C:4D:99,x", true}, // and a stored bare address, as before
        {"MAC=ab:cd,y", true},             // behind GBK bytes: positions count bytes
        {"MAC=EF:01,y", false},            // a stored text without "," has no address
        {"MAC=00:1A:2B:3C:4D:01", true},   // no ",": the whole text, a prefix of a line
    };
    std::vector<std::string> ids;
    for (const auto& c : cases) {
        EXPECT_EQ(db.CheckP2pIDBeforeImport(mac, c.line), c.found) << c.line;
        ids.push_back(c.line);
    }
    std::vector<bool> found;
    db.CheckP2pIDsBeforeImport(mac, ids, found);
    ASSERT_EQ(found.size(), ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(found[i], cases[i].found) << ids[i];
    }
    // The address is only compared in the MAC files.
    db.CheckAvailableDB(db.GetAvailableDbPath(3));
    ASSERT_EQ(db.ImportAvailableToDb(3, MakeBatch({"MAC=00AA,1"})), 1);
    EXPECT_FALSE(db.CheckP2pIDBeforeImport(3, "00aa"));

    // Each look-up is a seek on the address index of its file, never a scan.
    const std::pair<std::string, std::string> files[] = {{pool, kPoolTableGbk}, {history, "history"}};
    const char* const indexes[] = {"idx_avail_macaddr_nocase", "idx_history_macaddr_nocase"};
    for (size_t f = 0; f < 2; ++f) {
        std::string plan = RawDb(files[f].first).Plan(MacAddressLookupSql(files[f].second));
        EXPECT_NE(plan.find(std::string("SEARCH ") + GbkToUtf8(files[f].second) + " USING INDEX " + indexes[f]),
                  std::string::npos)
            << plan;
        // The EXISTS wrapper shows up as "SCAN CONSTANT ROW", which reads no table; once removed,
        // any remaining SCAN would be a table scan.
        const std::string constant = "SCAN CONSTANT ROW";
        if (auto at = plan.find(constant); at != std::string::npos) {
            plan.erase(at, constant.size());
        }
        EXPECT_EQ(plan.find("SCAN"), std::string::npos) << plan;
    }
    EXPECT_TRUE(TakeLog().empty());
}

TEST_F(Pool, OlderMacFilesGetTheAddressIndexAndKeepTheirRows)
{
    CMyDataInfP2p db(Site());
    const int mac = kMacTypeCode;
    const std::string pool = db.GetAvailableDbPath(mac);
    const std::string history = db.GetHistoryDbPath(mac);
    {
        // As an earlier version left them: its tables and indexes, no address index.
        RawDb old(pool);
        // Pool table and P2PID index as an earlier schema had them, with no address index and one
        // MAC line.
        ASSERT_EQ(old.Exec("create table 可用 (P2PID TEXT NOT NULL UNIQUE, P2PDATA TEXT NOT NULL, ImportTime TEXT NOT "
                           "NULL, ImportIndex INTEGER PRIMARY KEY AUTOINCREMENT);"
                           "CREATE INDEX idx_avail_p2pid_nocase ON 可用 (P2PID COLLATE NOCASE);"
                           "insert into 可用 (P2PID, P2PDATA, ImportTime) values ('MAC=AA:01,1', 'd', '');"),
                  SQLITE_OK);
    }
    ASSERT_EQ(db.InsertHistoryToDb(mac, MakeRecord("MAC=AA:02,2", "CAM")), 1);
    // History created by the current code, then its address index dropped to match an older file.
    ASSERT_EQ(RawDb(history).Exec("DROP INDEX idx_history_macaddr_nocase"), SQLITE_OK);
    // Without the index the check still answers, by scanning, both for a missing address and for
    // those stored.
    EXPECT_FALSE(db.CheckP2pIDBeforeImport(mac, "MAC=aa:03,x"));
    // Without the index the check still answers (by a scan) ...
    EXPECT_TRUE(db.CheckP2pIDBeforeImport(mac, "MAC=aa:01,x"));
    EXPECT_TRUE(db.CheckP2pIDBeforeImport(mac, "MAC=aa:02,x"));

    // ... and the schema check adds it, to the MAC files only, leaving every row as it was.
    EXPECT_EQ(db.CheckAvailableDB(pool), 1);
    EXPECT_EQ(db.CheckHistoryDB(history), 1);
    // Type 3 files go through the same checks to show the address index is added to MAC files
    // only.
    db.CheckAvailableDB(db.GetAvailableDbPath(3));
    db.CheckHistoryDB(db.GetHistoryDbPath(3));
    const std::string indexQuery = "select name from sqlite_master where type = 'index' and name like '%macaddr%'";
    EXPECT_EQ(RawDb(pool).Column(indexQuery), std::vector<std::string>{"idx_avail_macaddr_nocase"});
    EXPECT_EQ(RawDb(history).Column(indexQuery), std::vector<std::string>{"idx_history_macaddr_nocase"});
    EXPECT_TRUE(RawDb(db.GetAvailableDbPath(3)).Column(indexQuery).empty());
    EXPECT_TRUE(RawDb(db.GetHistoryDbPath(3)).Column(indexQuery).empty());
    EXPECT_EQ(RawDb(pool).Column("select P2PID || '|' || P2PDATA from 可用"),
              std::vector<std::string>{"MAC=AA:01,1|d"});
    // Adding the index leaves both files intact and the pool row unchanged.
    EXPECT_EQ(RawDb(history).Value("pragma integrity_check"), "ok");
    EXPECT_EQ(RawDb(pool).Value("pragma integrity_check"), "ok");
    EXPECT_TRUE(db.CheckP2pIDBeforeImport(mac, "MAC=aa:01,x"));
    EXPECT_TRUE(db.CheckP2pIDBeforeImport(mac, "MAC=aa:02,x"));
    EXPECT_TRUE(TakeLog().empty());
}

TEST_F(Pool, SearchHistory)
{
    CMyDataInfP2p db(Site());
    const int type = 7;
    ListSink none;
    // Search on a missing history answers 0 and creates no file.
    EXPECT_EQ(db.SearchHistoryFromDb(type, "", none), 0);
    EXPECT_FALSE(fs::exists(db.GetHistoryDbPath(type)));

    ASSERT_EQ(db.InsertHistoryToDb(type, MakeRecord("ABC_1", "SN-100", "uuid-x")), 1);
    ASSERT_EQ(db.InsertHistoryToDb(type, MakeRecord("ABCX1", "SN-200", "uuid-y")), 1);
    ASSERT_EQ(db.InsertHistoryToDb(type, MakeRecord("Q'1", "\xB2\xE2\xCA\xD4", "UUID-Z")), 1);
    ASSERT_EQ(db.InsertHistoryToDb(type, MakeRecord("\xC4\xB0\xA1\xA2", "SN-400", "u4")), 1);

    struct Case {
        std::string keyword;
        std::vector<std::string> p2pids;
    };
    // The keyword matches P2PID, serial or UUID, case ignored; "_" and "%" match only themselves;
    // an empty keyword lists every row. Each result answers 1 if any row was found, else 0.
    const Case cases[] = {
        {"", {"ABC_1", "ABCX1", "Q'1", "\xC4\xB0\xA1\xA2"}},
        {"c_", {"ABC_1"}}, // "_" only matches itself
        {"%", {}},
        {"sn-", {"ABC_1", "ABCX1", "\xC4\xB0\xA1\xA2"}}, // serial, case ignored
        {"UUID-Y", {"ABCX1"}},                           // UUID
        {"'", {"Q'1"}},
        {"\xCA\xD4", {"Q'1"}},              // a Chinese keyword
        {"\xA1\xA2", {"\xC4\xB0\xA1\xA2"}}, // the second of two GBK characters
        {"nothing", {}},
    };
    for (const auto& c : cases) {
        ListSink sink;
        EXPECT_EQ(db.SearchHistoryFromDb(type, c.keyword, sink), c.p2pids.empty() ? 0 : 1) << c.keyword;
        std::vector<std::string> got;
        for (size_t i = 0; i < sink.rows.size(); ++i) {
            got.push_back(sink.rows[i][0]);
            // Each row has six texts: P2PID, serial, UUID, device type, allocation time, and a
            // running number counting from 1.
            ASSERT_EQ(sink.rows[i].size(), 6u);
            EXPECT_EQ(sink.rows[i][5], std::to_string(i + 1));
        }
        EXPECT_EQ(got, c.p2pids) << c.keyword;
    }
    ListSink one;
    ASSERT_EQ(db.SearchHistoryFromDb(type, "uuid-x", one), 1);
    ASSERT_EQ(one.rows.size(), 1u);
    P2pHistoryInfo stored;
    ASSERT_EQ(db.GetHistoryFromDb_bySN(type, "SN-100", stored), 1);
    // The fifth column is AllocTime formatted in local time as "%Y-%m-%d %H:%M:%S", so the
    // expected text is built the same way.
    std::time_t alloc = static_cast<std::time_t>(stored.AllocTime);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", std::localtime(&alloc));
    EXPECT_EQ(one.rows[0], (std::vector<std::string>{"ABC_1", "SN-100", "uuid-x", "IPC", when, "1"}));
}

TEST_F(Pool, SearchStopsAtTheListLimits)
{
    CMyDataInfP2p db(Site());
    const int type = 12;
    const std::string path = db.GetHistoryDbPath(type);
    db.CheckHistoryDB(path);
    {
        RawDb raw(path);
        // 6000 rows written straight into the file by a recursive CTE, more than one search will
        // add.
        ASSERT_EQ(raw.Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6000) "
                           "INSERT INTO history (P2PID, SerialNo, UUID, DeviceType, P2PDATA, ImportTime, AllocTime) "
                           "SELECT 'ID' || i, 'SN' || i, 'U', 'D', 'x', '2024-01-01 00:00:00', '2024-01-01 00:00:00' "
                           "FROM n"),
                  SQLITE_OK);
    }
    struct Case {
        int existing;
        int result;
        size_t rowsAfter;
    };
    // A list already holding more than 1000 rows is not searched (answer 0); otherwise rows are
    // added until it holds more than 5000, e.g. 1000 existing plus 4001 found gives 5001.
    const Case cases[] = {
        {0, 1, 5001},    // stops once the list holds more than 5000
        {1000, 1, 5001}, // 1000 rows already: still searches
        {1001, 0, 1001}, // more than 1000: no search at all
    };
    for (const auto& c : cases) {
        ListSink sink(c.existing);
        EXPECT_EQ(db.SearchHistoryFromDb(type, "", sink), c.result) << c.existing;
        EXPECT_EQ(sink.rows.size(), c.rowsAfter) << c.existing;
        if (sink.rows.size() > static_cast<size_t>(c.existing)) {
            EXPECT_EQ(sink.rows[static_cast<size_t>(c.existing)][5], "1");
            // Running numbers count only this search's rows, starting at 1 after the pre-filled
            // ones.
            EXPECT_EQ(sink.rows.back()[5], std::to_string(sink.rows.size() - static_cast<size_t>(c.existing)));
        }
    }
}

TEST_F(Pool, DeleteRetriesWhileAnotherConnectionLocksThePool)
{
    CMyDataInfP2p db(Site());
    const int type = 3;
    db.CheckAvailableDB(db.GetAvailableDbPath(type));
    ASSERT_EQ(db.ImportAvailableToDb(type, MakeBatch({"A", "B"})), 2);
    RawDb holder(db.GetAvailableDbPath(type));

    // Held for good: 100 attempts 10 ms apart, each failure logged, then 0.
    ASSERT_EQ(holder.Exec("BEGIN EXCLUSIVE"), SQLITE_OK);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(db.DelAvailableFromDb(type, "A"), 0);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(990));
    auto log = TakeLog();
    EXPECT_EQ(CountLines(log, "CMyDataInfBase::ExcSQL",
                         "执行SQL失败: database is locked, SQL: delete from 可用 where P2PID = 'A'"),
              100);
    EXPECT_EQ(log.size(), 100u);
    ASSERT_EQ(holder.Exec("COMMIT"), SQLITE_OK);
    EXPECT_EQ(db.GetAvailableNum(type), 2);

    // Let go after a while: a later attempt succeeds.
    ASSERT_EQ(holder.Exec("BEGIN EXCLUSIVE"), SQLITE_OK);
    // Lock released after 150 ms: the delete succeeds on a later try, with some failures logged
    // before it but fewer than 100.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        holder.Exec("COMMIT");
    });
    EXPECT_EQ(db.DelAvailableFromDb(type, "A"), 1);
    release.join();
    EXPECT_EQ(db.GetAvailableNum(type), 1);
    log = TakeLog();
    EXPECT_GE(log.size(), 5u);
    EXPECT_LT(log.size(), 100u);
}

TEST_F(Pool, ImportWaitsForAnotherWriterAndStoresTheWholeBatchOrNothing)
{
    CMyDataInfP2p db(Site());
    const int type = 3;
    const std::string path = db.GetAvailableDbPath(type);
    ASSERT_EQ(db.CheckAvailableDB(path), 1);
    std::vector<std::string> ids;
    // 250 ids, more than one statement's worth of rows.
    for (int i = 0; i < 250; ++i) { // three statements' worth of rows
        ids.push_back("ID" + std::to_string(i));
    }
    // Another program holds the write lock for a moment: the import waits and keeps every row.
    {
        RawDb other(path);
        // Another connection holds the write lock for 300 ms; the import waits it out and stores
        // all 250 rows.
        ASSERT_EQ(other.Exec("BEGIN IMMEDIATE"), SQLITE_OK);
        std::thread release([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            other.Exec("COMMIT");
        });
        EXPECT_EQ(db.ImportAvailableToDb(type, MakeBatch(ids)), 250);
        release.join();
    }
    EXPECT_EQ(db.GetAvailableNum(type), 250);
    EXPECT_EQ(db.ClearAvailableDB(type), 1);
    // Held past the wait: the import fails whole, nothing of it in the pool.
    RawDb other(path);
    // Held past the wait: the import answers 0 and none of its rows remain, so the batch is
    // written all or nothing.
    ASSERT_EQ(other.Exec("BEGIN EXCLUSIVE"), SQLITE_OK);
    EXPECT_EQ(db.ImportAvailableToDb(type, MakeBatch(ids)), 0);
    ASSERT_EQ(other.Exec("COMMIT"), SQLITE_OK);
    EXPECT_EQ(db.GetAvailableNum(type), 0);
    // Discards the failure lines of the refused import without checking them.
    TakeLog();
}
