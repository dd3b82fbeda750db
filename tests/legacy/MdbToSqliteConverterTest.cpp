/*
 * Tests CMdbToSqliteConverter, which reads an Access file through the external reader program
 * BM_MDBREAD and writes its tables into a SQLite target. A conversion works on a ".tmp" copy of
 * the target and only replaces the target at the end, so every failure shown here leaves both the
 * target and the legacy file byte for byte as they were. With a mergeKeyOf callback set, a table
 * is merged into the target's rows; without one, its rows replace them. Other tests check the
 * reader's date text, the mapping of Access types to SQLite types, identifier quoting, the MdbWire
 * message format and how failures of the reader program are reported.
 */
#include "app/TextCodec.h"
#include "storage/CMdbFile.h"
#include "storage/CMdbReader.h"
#include "storage/CMdbToSqliteConverter.h"
#include "storage/MdbWire.h"
#include "tests/legacy/LegacyTestSupport.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// Turns a u8 literal into a std::string of UTF-8 bytes, the form the SQLite side uses for table
// and column names.
std::string U8(const char8_t* s)
{
    return reinterpret_cast<const char*>(s);
}

// Column name and declared type, as PRAGMA table_info gives them (UTF-8).
std::vector<Row> Columns(const std::string& db, const std::string& utf8Table)
{
    std::vector<Row> cols;
    for (const Row& r : Query(db, "PRAGMA table_info(\"" + utf8Table + "\")")) {
        cols.push_back({r[1], r[2]});
    }
    return cols;
}

Row Col(const std::string& name, const std::string& type)
{
    return {Text(name), Text(type)};
}

std::vector<std::string> Tables(const std::string& db)
{
    std::vector<std::string> names;
    // Only tables, not indexes, in the order they were created.
    for (const Row& r : Query(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY rowid")) {
        names.push_back(r[0].text);
    }
    return names;
}

class ConverterTest : public ::testing::Test {
protected:
    // The log sink is shared by all tests, so each test starts from an empty log.
    void SetUp() override { ClearCapturedLog(); }

    bool Convert(const std::string& mdb, const std::string& db)
    {
        // A new converter is made for each call; result is a member and is overwritten by each
        // conversion, so checks must follow the call they belong to.
        CMdbToSqliteConverter converter(CaptureLog(), BM_MDBREAD);
        return converter.ConvertMdbToSqlite(mdb, db, result);
    }

    TempDir dir;
    MdbConvertResult result;
};

struct FixtureCase {
    const char* file;
    int tables;
    int records;
    std::vector<std::string> tableNames; // UTF-8
};

} // namespace

// Every fixture converts into a fresh target: its tables, their column types and their rows.
TEST_F(ConverterTest, EveryFixtureConvertsWithTablesTypesAndCounts)
{
    const std::vector<FixtureCase> cases = {
        {"danale_avail.mdb", 1, 5, {U8(u8"可用")}},
        {"macaddr_avail.mdb", 1, 4, {U8(u8"可用")}},
        {"danale_history.mdb", 1, 3, {"history"}},
        {"types.mdb", 1, 3, {"typed"}},
        {"empty.mdb", 0, 0, {}},
        {"odd names.mdb", 1, 2, {"select"}},
        {"access-made/testUnicodeCompV2003.mdb", 1, 8, {"Table"}},
        {"access-made/delColTestV2000.mdb", 1, 2, {"Table1"}},
    };
    for (const FixtureCase& c : cases) {
        SCOPED_TRACE(c.file);
        ClearCapturedLog();
        // Each fixture is copied first, so the conversion never reads the checked-in file.
        std::string mdb = CopyFixture(c.file, dir.Path());
        std::string before = ReadFileBytes(mdb);
        // The target is named after the stem only, e.g. access-made/delColTestV2000.mdb gives
        // dir/delColTestV2000.db.
        std::string db = dir / (fs::path(c.file).stem().string() + ".db");
        ASSERT_TRUE(Convert(mdb, db));
        EXPECT_TRUE(result.success);
        EXPECT_EQ(result.totalTables, c.tables);
        EXPECT_EQ(result.convertedTables, c.tables);
        EXPECT_EQ(result.records, c.records);
        EXPECT_EQ(result.error, "");
        EXPECT_EQ(Tables(db), c.tableNames);
        // After a successful run the temporary copy of the target has been renamed away.
        EXPECT_FALSE(fs::exists(db + ".tmp"));
        EXPECT_EQ(ReadFileBytes(mdb), before); // the legacy file is only read
        auto log = CapturedLog();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.front(), "Start converting MDB to SQLite3: " + mdb + " -> " + db);
        // rfind(prefix, 0) == 0 tests that the last line starts with the summary; the elapsed time
        // after it varies from run to run.
        EXPECT_EQ(log.back().rfind(mdb + ": converted: " + std::to_string(c.tables) + " tables( total " +
                                       std::to_string(c.tables) + " tables), " + std::to_string(c.records) +
                                       " records, time elapsed: ",
                                   0),
                  0u)
            << log.back();
        EXPECT_EQ(log.back().back(), '\n');
    }

    std::string pool = dir / "danale_avail.db";
    // Access dates become DATETIME, and text columns become TEXT.
    EXPECT_EQ(Columns(pool, U8(u8"可用")),
              (std::vector<Row>{Col("P2PID", "TEXT"), Col("P2PDATA", "TEXT"), Col("ImportTime", "DATETIME")}));
    EXPECT_EQ(Columns(dir / "types.db", "typed"),
              (std::vector<Row>{Col("BoolCol", "INTEGER"), Col("ByteCol", "INTEGER"), Col("IntCol", "INTEGER"),
                                Col("LongCol", "INTEGER"), Col("CurrencyCol", "REAL"), Col("SingleCol", "REAL"),
                                Col("DoubleCol", "REAL"), Col("DateCol", "DATETIME"), Col("TextCol", "TEXT"),
                                Col("MemoCol", "TEXT"), Col("GuidCol", "TEXT")}));
    EXPECT_EQ(Columns(dir / "odd names.db", "select"),
              (std::vector<Row>{Col("order", "TEXT"), Col("group id", "INTEGER")}));
    // Only the columns the table still has are created; the ones deleted in Access leave no trace.
    EXPECT_EQ(
        Columns(dir / "delColTestV2000.db", "Table1"),
        (std::vector<Row>{Col("id", "INTEGER"), Col("id2", "INTEGER"), Col("data", "TEXT"), Col("data2", "TEXT")}));
}

TEST_F(ConverterTest, PoolAndHistoryValuesKeepTheStationsText)
{
    std::string mdb = CopyFixture("danale_avail.mdb", dir.Path());
    std::string db = dir / "danale_avail.db";
    ASSERT_TRUE(Convert(mdb, db));
    auto rows = Query(db, U8(u8"SELECT P2PID, P2PDATA, ImportTime FROM \"可用\" ORDER BY rowid"));
    ASSERT_EQ(rows.size(), 5u);
    // Dates are stored as text in the form "YYYY-MM-DD hh:mm:ss", not as numbers.
    EXPECT_EQ(rows[0], (Row{Text("DNL-000001"), Text("444e4c2d303030303031"), Text("2019-03-04 05:06:07")}));
    EXPECT_EQ(rows[4][0], Text("DNL-000005"));
    // The table name is GBK in the log, as all the station's text.
    EXPECT_TRUE(LogHas(mdb + ":可用 import completed, 5 records"));

    mdb = CopyFixture("macaddr_avail.mdb", dir.Path());
    db = dir / "macaddr_avail.db";
    ASSERT_TRUE(Convert(mdb, db));
    rows = Query(db, U8(u8"SELECT P2PID, P2PDATA FROM \"可用\" ORDER BY rowid"));
    ASSERT_EQ(rows.size(), 4u);
    // The MAC pool's entries may hold commas; P2PDATA is the entry's bytes in hex, two digits per
    // byte.
    EXPECT_EQ(rows[3], (Row{Text("MAC=00AABB000004,extra"), Text("4d41433d3030414142423030303030342c6578747261")}));

    mdb = CopyFixture("danale_history.mdb", dir.Path());
    db = dir / "danale_history.db";
    ASSERT_TRUE(Convert(mdb, db));
    rows = Query(db, "SELECT P2PID, SerialNo, DeviceType, P2PDATA, ImportTime, AllocTime FROM history ORDER BY rowid");
    ASSERT_EQ(rows.size(), 3u);
    // Each history column keeps its legacy value as text, including both dates.
    EXPECT_EQ(rows[0], (Row{Text("DNL-100001"), Text("SN0001"), Text("NVS-IPCAM-A1_V2"), Text("444e4c2d313030303031"),
                            Text("2019-03-04 05:06:07"), Text("2019-03-05 10:00:00")}));
    // GBK bytes, exactly what the station's own 8-bit text would be.
    EXPECT_EQ(rows[2], (Row{Text("DNL-100003"), Text("SN0003"), Text("测试机型"), Text("444e4c2d313030303033"),
                            Text("2019-12-31 08:00:00"), Text("2019-12-31 23:59:59")}));
    EXPECT_TRUE(LogHas(mdb + ":history import completed, 3 records"));
}

// One column of each type: value kinds, booleans as -1/0, dates, NULLs, quotes, Chinese text.
TEST_F(ConverterTest, EveryValueKindIsBoundAsTheAccessEngineHandsItOut)
{
    std::string mdb = CopyFixture("types.mdb", dir.Path());
    std::string db = dir / "types.db";
    ASSERT_TRUE(Convert(mdb, db));
    auto rows = Query(db, "SELECT * FROM typed ORDER BY rowid");
    ASSERT_EQ(rows.size(), 3u);
    // Booleans come out as -1 and 0, currency as a real, and the GUID in its braceless upper-case
    // form.
    EXPECT_EQ(rows[0], (Row{Int(-1), Int(200), Int(-32768), Int(2147483647), Real("1234.5678"), Real("1.5"),
                            Real("3.25"), Text("2019-03-04 05:06:07"), Text("中文文本"), Text("备注 memo 中文"),
                            Text("6F9619FF-8B86-D011-B42D-00C04FC964FF")}));
    EXPECT_EQ(rows[1],
              (Row{Int(0), Int(0), Int(32767), Int(-2147483648LL), Real("-0.01"), Real("-2.25"), Real("-12345.125"),
                   Text("2000-01-01 00:00:00"), Text("It's a \"quoted\" value"),
                   Text("memo with 'single' and \"double\" quotes"), Text("00000000-0000-0000-0000-000000000001")}));
    // In the row of empty values the boolean column reads 0 while every other column is NULL.
    EXPECT_EQ(rows[2], (Row{Int(0), Null(), Null(), Null(), Null(), Null(), Null(), Null(), Null(), Null(), Null()}));
}

TEST_F(ConverterTest, KeywordNamesBlanksUnicodeTextAndDeletedColumns)
{
    ASSERT_TRUE(Convert(CopyFixture("odd names.mdb", dir.Path()), dir / "odd.db"));
    // Names that are SQL keywords or hold a space are quoted, so both the table and its columns
    // keep their names.
    EXPECT_EQ(Query(dir / "odd.db", "SELECT \"order\", \"group id\" FROM \"select\" ORDER BY rowid"),
              (std::vector<Row>{{Text("first"), Int(1)}, {Text("second"), Int(2)}}));

    ASSERT_TRUE(Convert(CopyFixture("access-made/delColTestV2000.mdb", dir.Path()), dir / "del.db"));
    EXPECT_EQ(
        Query(dir / "del.db", "SELECT * FROM Table1 ORDER BY rowid"),
        (std::vector<Row>{{Int(0), Int(2), Text("foo"), Text("foo2")}, {Int(3), Int(5), Text("bar"), Text("bar2")}}));

    ASSERT_TRUE(Convert(CopyFixture("access-made/testUnicodeCompV2003.mdb", dir.Path()), dir / "uni.db"));
    // Ordered by the ID column, so the expectations follow the ID order rather than the storage
    // order.
    auto rows = Query(dir / "uni.db", "SELECT ID, \"Unicode\" FROM \"Table\" ORDER BY ID");
    ASSERT_EQ(rows.size(), 8u);
    // Characters GBK has keep their GBK bytes; the others become '?', as on the station's code page.
    const std::vector<std::string> expected = {"only ascii chars",
                                               Utf8ToGbk(U8(u8"ääkkösiä")),
                                               Utf8ToGbk(U8(u8"Мир")),
                                               Utf8ToGbk(U8(u8"ϰαὶ τότ' ἐγὼ Κύϰλωπα")),
                                               Utf8ToGbk(U8(u8"漢字仮名交じり文")),
                                               Utf8ToGbk(U8(u8"3L9\u001d52\u0002_AB(¥\u0005!!V")),
                                               Utf8ToGbk(U8(u8"ümlaut")),
                                               [] {
                                                   // Builds UTF-8 text of every code point from 1 to
                                                   // 255; each point from 0x80 up takes two bytes, e.g.
                                                   // 0xE4 gives 0xC3 0xA4.
                                                   std::string utf8;
                                                   for (char32_t c = 1; c <= 0xFF; ++c) {
                                                       if (c < 0x80) {
                                                           utf8 += static_cast<char>(c);
                                                       } else {
                                                           utf8 += static_cast<char>(0xC0 | (c >> 6));
                                                           utf8 += static_cast<char>(0x80 | (c & 0x3F));
                                                       }
                                                   }
                                                   return Utf8ToGbk(utf8);
                                               }()};
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(rows[i][1], Text(expected[i])) << "ID " << rows[i][0].text;
    }
    // Four bytes are the first two characters in GBK's two-byte form, so this checks the cell
    // holds GBK bytes and not UTF-8.
    EXPECT_EQ(rows[4][1].text.substr(0, 4), "漢字");
}

// An existing target keeps its own column definitions and its other tables; the legacy
// tables' rows replace the rows it had.
TEST_F(ConverterTest, ExistingTargetKeepsItsDefinitionsAndOtherTables)
{
    std::string db = dir / "danale_history.db";
    const std::string schema =
        "CREATE TABLE history (P2PID TEXT NOT NULL, SerialNo TEXT NOT NULL, UUID TEXT, DeviceType TEXT NOT NULL, "
        "P2PDATA TEXT NOT NULL, ImportTime TEXT NOT NULL, AllocTime TEXT NOT NULL, UploadTime TEXT, ReportTime TEXT, "
        "PRIMARY KEY(P2PID, SerialNo))";
    // The target already has a history table with the station's own definition, another table and,
    // below, five rows OLD0 to OLD4.
    ASSERT_TRUE(Exec(db, schema + ";CREATE TABLE keep (k TEXT); INSERT INTO keep VALUES ('kept');"));
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(Exec(db, "INSERT INTO history (P2PID, SerialNo, DeviceType, P2PDATA, ImportTime, AllocTime) VALUES "
                             "('OLD" +
                                 std::to_string(i) + "', 'S', 'D', 'P', 'I', 'A')"));
    }
    auto columnsBefore = Query(db, "PRAGMA table_info(history)");

    ASSERT_TRUE(Convert(CopyFixture("danale_history.mdb", dir.Path()), db));
    // The target's column definitions are not replaced by the ones made from the legacy table.
    EXPECT_EQ(Query(db, "PRAGMA table_info(history)"), columnsBefore);
    EXPECT_EQ(Query(db, "SELECT sql FROM sqlite_master WHERE name='history'")[0][0].text, schema);
    auto rows = Query(db, "SELECT P2PID, UUID FROM history ORDER BY P2PID");
    // The five OLD rows are gone and only the three legacy rows remain; UUID is NULL because the
    // legacy table has no such column and the target allows NULL there.
    EXPECT_EQ(rows, (std::vector<Row>{
                        {Text("DNL-100001"), Null()}, {Text("DNL-100002"), Null()}, {Text("DNL-100003"), Null()}}));
    EXPECT_EQ(Query(db, "SELECT k FROM keep"), (std::vector<Row>{{Text("kept")}}));
}

namespace {

// Today's history, as the station creates it: UUID is required, the legacy fixture lacks it.
const char* const kStationHistory =
    "CREATE TABLE history (P2PID TEXT NOT NULL, SerialNo TEXT NOT NULL, UUID TEXT NOT NULL, DeviceType TEXT NOT NULL, "
    "P2PDATA TEXT NOT NULL, ImportTime TEXT NOT NULL, AllocTime TEXT NOT NULL, UploadTime TEXT, ReportTime TEXT, "
    "PRIMARY KEY(P2PID, SerialNo));";

// Merges only the table named history, by P2PID; any other table gets no key and is converted
// without merging.
std::string MergeHistoryByP2pid(const std::string&, const std::string& table)
{
    return table == "history" ? "P2PID" : "";
}

} // namespace

// Merging: the target's rows stay as they were, a legacy row whose key the target holds is
// left out, the others are added (a required column the legacy table lacks gets "").
TEST_F(ConverterTest, MergedTableKeepsTheTargetsRowsAndAddsTheOthers)
{
    std::string db = dir / "danale_history.db";
    // The target already has DNL-100002, which the legacy file also holds, and DNL-200001, which
    // it does not.
    ASSERT_TRUE(Exec(db, std::string(kStationHistory) +
                             "INSERT INTO history VALUES ('DNL-100002', 'SN-LATER', 'U-L', 'D-L', 'P-L', 'I-L', 'A-L', "
                             "'UP', NULL);"
                             "INSERT INTO history VALUES ('DNL-200001', 'SN0001', 'U-1', 'D-1', 'P-1', 'I-1', 'A-1', "
                             "NULL, NULL);"
                             "CREATE TABLE keep (k TEXT); INSERT INTO keep VALUES ('kept');"));
    CMdbToSqliteConverter converter(CaptureLog(), BM_MDBREAD);
    std::vector<std::string> asked;
    // Records each call so the test can check the callback is asked once per legacy table, with
    // the target's path rather than the temporary one.
    converter.mergeKeyOf = [&](const std::string& path, const std::string& table) {
        asked.push_back(path + " " + table);
        return MergeHistoryByP2pid(path, table);
    };
    std::string mdb = CopyFixture("danale_history.mdb", dir.Path());

    ASSERT_TRUE(converter.ConvertMdbToSqlite(mdb, db, result));
    EXPECT_EQ(asked, std::vector<std::string>{db + " history"});
    // Of the legacy file's three rows, DNL-100002 is already in the target, so 3 − 1 = 2 are
    // added.
    EXPECT_EQ(result.records, 2);
    EXPECT_EQ(result.alreadyThere, 1);
    EXPECT_EQ(result.error, ""); // the counts add up
    EXPECT_TRUE(LogHas(mdb + ":history merge completed, 2 records added, 1 already in the target"));
    // The target's rows keep their rowids and values, including UploadTime; the added rows follow
    // them.
    EXPECT_EQ(Query(db, "SELECT P2PID, SerialNo, UUID, DeviceType, P2PDATA, ImportTime, AllocTime, UploadTime "
                        "FROM history ORDER BY rowid"),
              (std::vector<Row>{
                  {Text("DNL-100002"), Text("SN-LATER"), Text("U-L"), Text("D-L"), Text("P-L"), Text("I-L"),
                   Text("A-L"), Text("UP")},
                  {Text("DNL-200001"), Text("SN0001"), Text("U-1"), Text("D-1"), Text("P-1"), Text("I-1"), Text("A-1"),
                   Null()},
                  {Text("DNL-100001"), Text("SN0001"), Text(""), Text("NVS-IPCAM-A1_V2"), Text("444e4c2d313030303031"),
                   Text("2019-03-04 05:06:07"), Text("2019-03-05 10:00:00"), Null()},
                  {Text("DNL-100003"), Text("SN0003"), Text(""), Text("测试机型"), Text("444e4c2d313030303033"),
                   Text("2019-12-31 08:00:00"), Text("2019-12-31 23:59:59"), Null()},
              }));
    EXPECT_EQ(Query(db, "SELECT k FROM keep"), (std::vector<Row>{{Text("kept")}}));
}

// A legacy file converted again (its backup failed, so it stayed) adds nothing to what the
// target holds; a key the legacy table does not have fails before the target is touched.
TEST_F(ConverterTest, MergingAgainAddsNothingAndAMissingKeyFails)
{
    std::string db = dir / "danale_history.db";
    std::string mdb = CopyFixture("danale_history.mdb", dir.Path());
    CMdbToSqliteConverter converter(CaptureLog(), BM_MDBREAD);
    converter.mergeKeyOf = MergeHistoryByP2pid;
    // The first run goes into a fresh target and adds all three rows.
    ASSERT_TRUE(converter.ConvertMdbToSqlite(mdb, db, result));
    EXPECT_EQ(result.records, 3);
    // Changes a row in the target to show that a second run does not write legacy values over it.
    ASSERT_TRUE(Exec(db, "UPDATE history SET DeviceType = 'changed since' WHERE P2PID = 'DNL-100001'"));

    ASSERT_TRUE(converter.ConvertMdbToSqlite(mdb, db, result));
    // All three keys are now in the target, so nothing is added and the changed DeviceType stays.
    EXPECT_EQ(result.records, 0);
    EXPECT_EQ(result.alreadyThere, 3);
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(Query(db, "SELECT P2PID, DeviceType FROM history ORDER BY rowid"),
              (std::vector<Row>{{Text("DNL-100001"), Text("changed since")},
                                {Text("DNL-100002"), Text("NVS-IPCAM-B2_V1")},
                                {Text("DNL-100003"), Text("测试机型")}}));

    std::string before = ReadFileBytes(db);
    // The legacy history has no UUID column, so this key cannot be matched.
    converter.mergeKeyOf = [](const std::string&, const std::string&) { return std::string("UUID"); };
    EXPECT_FALSE(converter.ConvertMdbToSqlite(mdb, db, result));
    EXPECT_TRUE(LogHas("Error: Table history has no column UUID to merge by"));
    EXPECT_EQ(result.error, "Failed to prepare SQLite3 tables");
    // The check fails while the tables are prepared, before anything is written to the target.
    EXPECT_EQ(ReadFileBytes(db), before);
}

// A row the target rejects fails the whole conversion; the target stays as it was.
TEST_F(ConverterTest, RejectedRowFailsEverythingAndLeavesTheTarget)
{
    std::string db = dir / "danale_history.db";
    // UUID is NOT NULL here and no merge key is set, so nothing fills the UUID the legacy table
    // lacks and its first insert breaks that constraint.
    ASSERT_TRUE(Exec(db, "CREATE TABLE history (P2PID TEXT NOT NULL, SerialNo TEXT NOT NULL, UUID TEXT NOT NULL, "
                         "DeviceType TEXT, P2PDATA TEXT, ImportTime TEXT, AllocTime TEXT);"
                         "INSERT INTO history VALUES ('OLD', 'S', 'U', 'D', 'P', 'I', 'A');"));
    std::string before = ReadFileBytes(db);
    std::string mdb = CopyFixture("danale_history.mdb", dir.Path());
    EXPECT_FALSE(Convert(mdb, db));
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.error, "Failed to import data");
    EXPECT_TRUE(LogHas("Error: Failed to execute INSERT: NOT NULL constraint failed: history.UUID"));
    EXPECT_TRUE(LogHas("Error: Failed to import data"));
    // The failed insert does not leave a partly converted target: it still holds only its OLD row.
    EXPECT_EQ(ReadFileBytes(db), before);
    EXPECT_TRUE(fs::exists(mdb));
}

// Files that are no Access database, or only part of one, fail before the target is touched.
TEST_F(ConverterTest, BrokenLegacyFilesFailWithoutTouchingTheTarget)
{
    std::string good = ReadFileBytes(Fixture("danale_history.mdb"));
    struct Case {
        const char* name;
        std::string bytes;
        const char* error;
    };
    // Cuts of a real file at 2048, 4096 and 8192 bytes or at half its size, and a file of zero
    // bytes the same length, all fail at the same step.
    const std::vector<Case> cases = {
        {"empty", "", "Failed to read MDB table structures"},
        {"text", "this is not an Access database\n", "Failed to read MDB table structures"},
        {"header only", good.substr(0, 2048), "Failed to read MDB table structures"},
        {"first page", good.substr(0, 4096), "Failed to read MDB table structures"},
        {"two pages", good.substr(0, 8192), "Failed to read MDB table structures"},
        {"half", good.substr(0, good.size() / 2), "Failed to read MDB table structures"},
        {"zeros", std::string(good.size(), '\0'), "Failed to read MDB table structures"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearCapturedLog();
        std::string mdb = dir / "broken.mdb";
        WriteFileBytes(mdb, c.bytes);
        std::string db = dir / "broken.db";
        fs::remove(db);
        EXPECT_FALSE(Convert(mdb, db));
        if (c.error != nullptr) {
            EXPECT_EQ(result.error, c.error);
            EXPECT_TRUE(LogHas(std::string("Error: ") + c.error));
        }
        // The target is never created for a file that fails this early.
        EXPECT_FALSE(fs::exists(db));
        EXPECT_EQ(ReadFileBytes(mdb), c.bytes);
    }
    // The reader's errors are logged in the engine's error form.
    ClearCapturedLog();
    WriteFileBytes(dir / "text.mdb", "plain text");
    EXPECT_FALSE(Convert(dir / "text.mdb", dir / "text.db"));
    EXPECT_TRUE(
        LogHas("Error: Failed to read MDB table structures: 出错信息：CMdbReader  -  Unrecognized database format '" +
               dir / "text.mdb" + "'.  (3343)\n\n"));

    ClearCapturedLog();
    EXPECT_FALSE(Convert(dir / "missing.mdb", dir / "missing.db"));
    // A missing legacy file is reported under its own error, and no target is made.
    EXPECT_EQ(result.error, "MDB file not found");
    EXPECT_TRUE(LogHas("Error: MDB file not found"));
    EXPECT_FALSE(fs::exists(dir / "missing.db"));
}

// A table whose data page is gone: its rows cannot be read, the conversion fails as a whole.
TEST_F(ConverterTest, TableTheReaderCannotDecodeFailsTheConversion)
{
    std::string bytes = ReadFileBytes(Fixture("danale_history.mdb"));
    // Integer division finds the 4096-byte page holding that text, e.g. an offset of 9000 gives
    // page 2, bytes 8192 to 12287, and the whole page is zeroed.
    size_t page = bytes.find("DNL-100003") / 4096;
    std::fill(bytes.begin() + page * 4096, bytes.begin() + (page + 1) * 4096, '\0');
    std::string mdb = dir / "danale_history.mdb";
    WriteFileBytes(mdb, bytes);
    std::string db = dir / "danale_history.db";
    // A target with its own table shows that the failed conversion leaves it untouched.
    ASSERT_TRUE(Exec(db, "CREATE TABLE keep (k TEXT); INSERT INTO keep VALUES ('kept');"));
    std::string before = ReadFileBytes(db);

    EXPECT_FALSE(Convert(mdb, db));
    EXPECT_EQ(result.error, "Failed to import data");
    EXPECT_EQ(result.totalTables, 1);
    // One table is listed but not converted, because the table still claims 3 records while none
    // of them can be read.
    EXPECT_EQ(result.convertedTables, 0);
    EXPECT_TRUE(LogHas(mdb + ":history failed: 出错信息：CMdbReader  -  Table 'history' holds 3 records, 0 could be "
                             "read.  (3049)\n\n"));
    EXPECT_TRUE(LogHas("Error: Failed to import data"));
    EXPECT_EQ(ReadFileBytes(db), before);
    EXPECT_EQ(ReadFileBytes(mdb), bytes);
}

// A target that is read-only, being written by another connection, or not a database stays as
// it was; so does the legacy file.
TEST_F(ConverterTest, TargetThatCannotBeReplacedStaysAsItWas)
{
    std::string mdb = CopyFixture("danale_avail.mdb", dir.Path());
    std::string db = dir / "danale_avail.db";
    ASSERT_TRUE(Exec(db, "CREATE TABLE keep (k TEXT); INSERT INTO keep VALUES ('kept');"));
    std::string before = ReadFileBytes(db);

    ::chmod(db.c_str(), 0444);
    EXPECT_FALSE(Convert(mdb, db));
    EXPECT_EQ(result.error, "Failed to rename temp file to target file");
    EXPECT_TRUE(LogHas("Error: Failed to rename temp file to target file"));
    EXPECT_EQ(ReadFileBytes(db), before);
    EXPECT_TRUE(fs::exists(db + ".tmp")); // the converted copy remains
    ::chmod(db.c_str(), 0644);

    {
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
        // BEGIN IMMEDIATE makes the other connection a writer with a pending row while the
        // conversion runs.
        ASSERT_EQ(
            sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO keep VALUES ('pending');", nullptr, nullptr, nullptr),
            SQLITE_OK);
        ClearCapturedLog();
        EXPECT_FALSE(Convert(mdb, db));
        EXPECT_EQ(result.error, "Failed to rename temp file to target file");
        EXPECT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(other);
        // After the failed conversion the other connection's commit still succeeds, so its pending
        // row is kept beside the earlier one.
        EXPECT_EQ(Query(db, "SELECT k FROM keep ORDER BY rowid"),
                  (std::vector<Row>{{Text("kept")}, {Text("pending")}}));
    }

    // A target that is not a database fails earlier, when it is copied into the temporary file.
    WriteFileBytes(db, "not a database");
    ClearCapturedLog();
    EXPECT_FALSE(Convert(mdb, db));
    EXPECT_EQ(result.error, "Failed to copy existing SQLite3 database to temp file");
    EXPECT_EQ(ReadFileBytes(db), "not a database");
    EXPECT_TRUE(fs::exists(mdb));

    // Once nothing holds it, the same target converts.
    fs::remove(db);
    ASSERT_TRUE(Exec(db, "CREATE TABLE keep (k TEXT); INSERT INTO keep VALUES ('kept');"));
    EXPECT_TRUE(Convert(mdb, db));
    EXPECT_EQ(Query(db, "SELECT k FROM keep"), (std::vector<Row>{{Text("kept")}}));
    // Once it succeeds, the target keeps its own table and gains the five pool rows.
    EXPECT_EQ(Query(db, U8(u8"SELECT COUNT(*) FROM \"可用\""))[0][0], Int(5));
}

// A target in WAL mode: what is still in its log is copied, and no log is left to be played
// into the new file.
TEST_F(ConverterTest, WalTargetIsCopiedWholeAndReplacedCleanly)
{
    std::string mdb = CopyFixture("danale_avail.mdb", dir.Path());
    std::string db = dir / "danale_avail.db";
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
    // In WAL mode the inserted row sits in the -wal file until a checkpoint, which the size check
    // below confirms.
    ASSERT_EQ(sqlite3_exec(other,
                           "PRAGMA journal_mode=WAL; CREATE TABLE keep (k TEXT); INSERT INTO keep VALUES ('in log');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    ASSERT_TRUE(fs::file_size(db + "-wal") > 0);
    // While another connection has it open, it is not replaced.
    EXPECT_FALSE(Convert(mdb, db));
    EXPECT_EQ(result.error, "Failed to rename temp file to target file");
    sqlite3_close(other);

    ASSERT_TRUE(Convert(mdb, db));
    // No -wal file is left beside the new target, so no old log can be played into it.
    EXPECT_FALSE(fs::exists(db + "-wal"));
    EXPECT_EQ(Query(db, "SELECT k FROM keep"), (std::vector<Row>{{Text("in log")}}));
    EXPECT_EQ(Query(db, "PRAGMA integrity_check")[0][0], Text("ok"));
}

// A temporary file left by an earlier run does not leak its tables into a new target.
TEST_F(ConverterTest, LeftoverTemporaryFileIsNotReused)
{
    std::string db = dir / "danale_avail.db";
    // Makes a stale temporary database with a table of its own before the conversion runs.
    ASSERT_TRUE(Exec(db + ".tmp", "CREATE TABLE stale (s TEXT); INSERT INTO stale VALUES ('old');"));
    ASSERT_TRUE(Convert(CopyFixture("danale_avail.mdb", dir.Path()), db));
    // Only the converted table is in the result, so the conversion does not keep the stale
    // temporary database's tables.
    EXPECT_EQ(Tables(db), (std::vector<std::string>{U8(u8"可用")}));
}

TEST(MdbReaderTest, DatesOfTheEngine)
{
    // The value counts days from 1899-12-30, and its fraction is the time of day. For example,
    // 0.212581018519 × 86400 ≈ 18367 s, which is 05:06:07. 43830.9999999 comes to 86399.99 s,
    // which rounds to a whole day. A value far out of range gives "".
    const std::vector<std::pair<double, std::string>> cases = {
        {0.0, "1899-12-30 00:00:00"},           {43528.212581018519, "2019-03-04 05:06:07"},
        {36526.0, "2000-01-01 00:00:00"},       {43830.999988425923, "2019-12-31 23:59:59"},
        {43830.9999999, "2020-01-01 00:00:00"}, // rounds up into the next day
        {-1.25, "1899-12-29 06:00:00"},         // before the epoch the fraction is still the time of day
        {2958465.0, "9999-12-31 00:00:00"},     {1e300, ""},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(CMdbFile::DateText(value), text) << value;
    }
}

TEST(MdbReaderTest, TypeMappingAndQuoting)
{
    // Every numeric kind becomes INTEGER or REAL, dates become DATETIME, and every other kind
    // becomes TEXT, including the unknown code 0.
    const std::vector<std::pair<int, std::string>> types = {
        {kDaoBoolean, "INTEGER"}, {kDaoByte, "INTEGER"},    {kDaoInteger, "INTEGER"},
        {kDaoLong, "INTEGER"},    {kDaoCurrency, "REAL"},   {kDaoSingle, "REAL"},
        {kDaoDouble, "REAL"},     {kDaoDate, "DATETIME"},   {kDaoBinary, "TEXT"},
        {kDaoText, "TEXT"},       {kDaoLongBinary, "TEXT"}, {kDaoMemo, "TEXT"},
        {kDaoGuid, "TEXT"},       {kDaoDecimal, "TEXT"},    {0, "TEXT"},
    };
    for (const auto& [dao, sqlite] : types) {
        EXPECT_EQ(CMdbToSqliteConverter::DaoTypeToSqliteType(dao), sqlite) << dao;
    }
    EXPECT_EQ(CMdbToSqliteConverter::QuoteIdentifier("select"), "\"select\"");
    // A quote inside a name is doubled, so the whole text stays a single quoted identifier.
    EXPECT_EQ(CMdbToSqliteConverter::QuoteIdentifier("a\"; DROP TABLE x; --"), "\"a\"\"; DROP TABLE x; --\"");
}

TEST(MdbWireTest, MessagesRoundTripAndCutMessagesWaitForMoreBytes)
{
    MdbTableDesc table{"可用", {{"P2PID", kDaoText}, {"ImportTime", kDaoDate}}};
    // row[0] is left as default-made and must come back as Null.
    std::vector<DaoValue> row(6);
    row[1].kind = DaoValue::Kind::Integer;
    row[1].integer = -2147483648LL;
    row[2].kind = DaoValue::Kind::Real;
    row[2].real = -12345.125;
    row[3].kind = DaoValue::Kind::Date;
    row[3].text = "2019-03-04 05:06:07";
    row[4].kind = DaoValue::Kind::String;
    // Three bytes with a zero in the middle check that string values carry their length.
    row[4].text = std::string("a\0b", 3);
    row[5].kind = DaoValue::Kind::Other;
    std::string bytes;
    MdbWire::PutTable(bytes, table);
    MdbWire::PutRow(bytes, row);
    // 1 << 40 checks that counts above 32 bits survive.
    MdbWire::PutCount(bytes, 1LL << 40);
    MdbWire::PutError(bytes, {3343, "bad"});
    MdbWire::PutEnd(bytes);

    std::vector<MdbWire::Message> got;
    size_t at = 0;
    while (at < bytes.size()) {
        MdbWire::Message m;
        // Every cut of a message asks for more bytes instead of misreading it.
        long whole = MdbWire::Take(bytes.data() + at, bytes.size() - at, m);
        ASSERT_GT(whole, 0);
        // Every proper prefix of each message, including the empty one, must return 0.
        for (long cut = 0; cut < whole; ++cut) {
            ASSERT_EQ(MdbWire::Take(bytes.data() + at, static_cast<size_t>(cut), m), 0) << cut;
        }
        // Reads the whole message again, because the calls on cut prefixes were handed the same m.
        MdbWire::Take(bytes.data() + at, bytes.size() - at, m);
        got.push_back(m);
        at += static_cast<size_t>(whole);
    }
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].table.name, "可用");
    EXPECT_EQ(got[0].table.columns[1].name, "ImportTime");
    EXPECT_EQ(got[0].table.columns[1].daoType, kDaoDate);
    ASSERT_EQ(got[1].row.size(), 6u);
    EXPECT_EQ(got[1].row[0].kind, DaoValue::Kind::Null);
    EXPECT_EQ(got[1].row[1].integer, -2147483648LL);
    EXPECT_EQ(got[1].row[2].real, -12345.125);
    EXPECT_EQ(got[1].row[3].text, "2019-03-04 05:06:07");
    EXPECT_EQ(got[1].row[4].text, std::string("a\0b", 3));
    EXPECT_EQ(got[1].row[5].kind, DaoValue::Kind::Other);
    EXPECT_EQ(got[2].count, 1LL << 40);
    EXPECT_EQ(got[3].error.code, 3343);
    EXPECT_EQ(got[3].error.description, "bad");
    EXPECT_EQ(got[4].tag, MdbWire::kEnd);

    MdbWire::Message m;
    // An unknown tag is rejected at once rather than waiting for more bytes.
    EXPECT_EQ(MdbWire::Take("X", 1, m), -1);
    // A row claiming 0xFFFFFFFF columns is rejected instead of being treated as a message still to
    // come.
    EXPECT_EQ(MdbWire::Take("R\xff\xff\xff\xff", 5, m), -1); // absurd column count
}

// libmdb trusts the file it reads. Whatever the reader program does on a damaged file, it
// ends as a reader error here, the station goes on.
TEST(MdbReaderTest, ReaderProgramFailuresBecomeReaderErrors)
{
    TempDir dir;
    std::string file = dir / "x.mdb";
    WriteFileBytes(file, "x");
    auto script = [&](const std::string& name, const std::string& body) {
        std::string path = dir / name;
        WriteFileBytes(path, "#!/bin/sh\n" + body);
        ::chmod(path.c_str(), 0755);
        return path;
    };
    struct Case {
        std::string program;
        std::string description;
    };
    const std::vector<Case> cases = {
        {script("crash", "kill -SEGV $$\n"), "The legacy file reader failed on '" + file + "' (signal 11)."},
        {script("garbage", "printf 'garbage'\n"),
         "The legacy file reader wrote something unreadable for '" + file + "'."},
        {script("early", "printf 'C\\000\\000'\n"), "The legacy file reader ended early on '" + file + "'."},
        {script("silent", "exec sleep 30\n"), "The legacy file reader stopped answering while reading '" + file + "'."},
        {dir / "no such program", "The legacy file reader could not be started: " + dir / "no such program"},
    };
    for (const Case& c : cases) {
        CMdbReader reader(c.program, 300);
        std::vector<MdbTableDesc> tables;
        // Open succeeds even with a broken or missing program; the failure only shows when the
        // tables are read.
        ASSERT_TRUE(reader.Open(file));
        EXPECT_FALSE(reader.ReadTables(tables));
        EXPECT_EQ(reader.LastError().description, c.description);
    }
}
