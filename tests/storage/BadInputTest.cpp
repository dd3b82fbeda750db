// Pool and history files that are not what the station expects. Every operation runs in a
// separate process (storage_child ops), which must end normally: a failure code and the
// logged line, never a crash, a half-written row or a deleted file.
#include "app/TextCodec.h"
#include "tests/storage/StorageChild.h"
#include "tests/storage/StorageTest.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

namespace fs = std::filesystem;

namespace {

// This type number is shared by the fixture's own db_ calls and by the child's argument list, so
// both sides work on the same pool and history files.
constexpr int kType = 3;
// This user ID is handed to the child only when the tests run as root, so that file modes still
// apply to it.
constexpr int kNobody = 65534;

// results maps each operation name to the number the child printed for it. log holds this run's
// debuglog lines with their prefix removed. exitCode keeps -1 until the child has been waited for.
struct Outcome {
    std::map<std::string, int> results;
    std::vector<std::string> log;
    int exitCode = -1;
    int signal = 0;
};

// Each test spoils, locks or reshapes the two files and then runs every operation in a child
// through RunOps. It then checks the return codes, the exact log lines, and that the files' bytes
// are unchanged.
class BadInput : public StorageTest {
protected:
    void SetUp() override
    {
        StorageTest::SetUp();
        db_ = std::make_unique<CMyDataInfP2p>(Site());
        pool_ = db_->GetAvailableDbPath(kType);
        history_ = db_->GetHistoryDbPath(kType);
        logFolder_ = Dir() / "childlog";
        // Full permissions on the log folder let a child that has dropped to another user still
        // write its debuglog.txt there.
        fs::create_directories(logFolder_);
        fs::permissions(logFolder_, fs::perms::all);
    }
    void TearDown() override
    {
        db_.reset();
        StorageTest::TearDown();
    }

    // Good files: 50 pool entries, 50 hand-outs of other IDs.
    void MakeGoodFiles()
    {
        db_->CheckAvailableDB(pool_);
        db_->CheckHistoryDB(history_);
        std::vector<std::string> ids;
        // The pool gets ID0 to ID49. ImportAvailableToDb returns how many it imported, so all 50
        // must have gone in.
        for (int i = 0; i < 50; ++i) {
            ids.push_back("ID" + std::to_string(i));
        }
        ASSERT_EQ(db_->ImportAvailableToDb(kType, MakeBatch(ids)), 50);
        RawDb h(history_);
        // The recursive CTE counts i from 1 to 50, giving rows OLD1/SN1 up to OLD50/SN50. These
        // are written straight through RawDb, so no history ID matches a pool ID.
        ASSERT_EQ(h.Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50) "
                         "INSERT INTO history (P2PID, SerialNo, UUID, DeviceType, P2PDATA, ImportTime, AllocTime) "
                         "SELECT 'OLD' || i, 'SN' || i, 'U', 'D', 'x', '2024-01-01 00:00:00', "
                         "'2024-01-01 00:00:00' FROM n"),
                  SQLITE_OK);
    }

    Outcome RunOps(bool withDelete, int asUid = -1)
    {
        Outcome out;
        // The old log is removed first, so out.log holds only the lines of this run.
        fs::remove(logFolder_ + "/debuglog.txt");
        std::vector<std::string> args{"ops", Site().dbFolder, std::to_string(kType), logFolder_};
        if (withDelete) {
            args.push_back("del");
        }
        if (asUid >= 0) {
            // The prefix goes in front of "ops", so asUid 65534 gives "as 65534 ops <folder>
            // <type> <logFolder>".
            args.insert(args.begin(), {"as", std::to_string(asUid)});
        }
        CChildProcess child;
        EXPECT_TRUE(StartStorageChild(child, args));
        std::string line;
        while (child.ReadLine(line, 60000)) {
            // Each line is split at its last space: "GetAvailableNum 50" sets
            // results["GetAvailableNum"] to 50. A line with no space is ignored.
            auto space = line.rfind(' ');
            if (space != std::string::npos) {
                out.results[line.substr(0, space)] = std::stoi(line.substr(space + 1));
            }
        }
        out.exitCode = child.Wait();
        out.signal = child.TermSignal();
        std::string bytes = ReadFileBytes(logFolder_ + "/debuglog.txt");
        // Lines end in "\r\n". A final "\r\n" moves pos to bytes.size() and adds no empty entry,
        // and a tail without one is still taken whole.
        for (size_t pos = 0; pos < bytes.size();) {
            size_t end = bytes.find("\r\n", pos);
            end = end == std::string::npos ? bytes.size() : end;
            std::string l = bytes.substr(pos, end - pos);
            // Only the text after the first "]: " is kept, so "[X:12]: msg" becomes "msg". A line
            // without that marker is kept as it is.
            size_t text = l.find("]: ");
            out.log.push_back(text == std::string::npos ? l : l.substr(text + 3));
            pos = end + 2;
        }
        return out;
    }

    // Only the names in expected are checked, and extra results are ignored. A missing name ends
    // this helper's checks, because ASSERT returns from the helper only.
    static void ExpectResults(const Outcome& out, const std::map<std::string, int>& expected)
    {
        EXPECT_EQ(out.exitCode, 0) << "child ended by signal " << out.signal;
        for (const auto& [name, rc] : expected) {
            auto it = out.results.find(name);
            ASSERT_NE(it, out.results.end()) << name;
            EXPECT_EQ(it->second, rc) << name;
        }
    }

    std::unique_ptr<CMyDataInfP2p> db_;
    std::string pool_;
    std::string history_;
    std::string logFolder_;
};

// What every operation returns when it cannot read or write the files at all.
const std::map<std::string, int> kAllFail = {
    {"CheckAvailableDB", 1},       {"CheckHistoryDB", 1},        {"GetAvailableFromDb", 0},
    {"GetAvailableNum", 0},        {"GetHistoryFromDb_bySN", 0}, {"GetHistorySNFromDb_ByP2pid", 0},
    {"CheckP2pIDBeforeImport", 0}, {"SearchHistoryFromDb", 0},   {"HandOutFromPool", 0},
    {"PurgeHandedOutFromPool", 0}, {"InsertHistoryToDb", 0},     {"ImportAvailableToDb", 0},
    {"ClearAvailableDB", 0},
};

} // namespace

TEST_F(BadInput, NotADatabase)
{
    // The header text followed by 3000 bytes of junk makes SQLite reject both files as "file is
    // not a database".
    const std::string junk(3000, 'j');
    WriteFileBytes(pool_, "not a database\n" + junk);
    WriteFileBytes(history_, "not a database either\n" + junk);
    Outcome out = RunOps(false);
    ExpectResults(out, kAllFail);
    // Comparing the bytes shows that no operation rewrote, repaired or replaced the file.
    EXPECT_EQ(ReadFileBytes(pool_), "not a database\n" + junk);
    EXPECT_EQ(ReadFileBytes(history_), "not a database either\n" + junk);
    const std::string notDb = "file is not a database";
    EXPECT_EQ(CountLines(out.log, "CMyDataInfP2p::CheckAvailableTabUpdate", "添加ImportIndex字段失败: " + notDb), 1);
    // Also from the upgrade attempts of InsertHistoryToDb and HandOutFromPool.
    EXPECT_GE(CountLines(out.log, "CMyDataInfP2p::CheckHistoryTabUpdate", "添加UUID字段失败: " + notDb), 1);
    EXPECT_EQ(CountLines(out.log, "CMyDataInfP2p::GetAvailableNum", "准备SQL语句失败: " + notDb), 1);
    EXPECT_EQ(CountLines(out.log, "CMyDataInfP2p::GetHistoryFromDb_bySN", "准备SQL语句失败: " + notDb), 1);
    EXPECT_EQ(CountLines(out.log, "CMyDataInfP2p::CheckP2pIDBeforeImport", "准备SQL语句失败: " + notDb), 2);
    EXPECT_EQ(CountLines(out.log, "CMyDataInfBase::ExcSQL", "执行SQL失败: " + notDb + ", SQL: insert into history"), 1);
    EXPECT_EQ(CountLines(out.log, "CMyDataInfP2p::ClearAvailableDB", "清空表失败: " + notDb), 1);
}

TEST_F(BadInput, Truncated)
{
    MakeGoodFiles();
    // Cut after the first page: the schema is there, the rows are not.
    fs::resize_file(pool_, 4096);
    fs::resize_file(history_, 4096);
    // The bytes are taken after the cut, so the later comparison checks only that the run wrote
    // nothing.
    const std::string poolBytes = ReadFileBytes(pool_);
    const std::string historyBytes = ReadFileBytes(history_);
    Outcome out = RunOps(false);
    auto expected = kAllFail;
    ExpectResults(out, expected);
    EXPECT_EQ(ReadFileBytes(pool_), poolBytes);
    EXPECT_EQ(ReadFileBytes(history_), historyBytes);
    const std::string malformed = "database disk image is malformed";
    EXPECT_EQ(CountLines(out.log, "CMyDataInfBase::ExcSQL", "执行SQL失败: " + malformed + ", SQL: insert into history"),
              1);
    EXPECT_EQ(CountLines(out.log, "CMyDataInfP2p::ClearAvailableDB", "清空表失败: " + malformed), 1);
}

TEST_F(BadInput, ReadOnly)
{
    MakeGoodFiles();
    const bool root = geteuid() == 0;
    // Root writes through any file mode: run the operations as "nobody" then.
    fs::permissions(Dir().Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    // The fixture folder, crv and the database folder become owner rwx and read/execute for
    // everyone else. A child running as nobody can then reach and read the files but cannot create
    // anything beside them.
    for (const auto& f : {Dir() / "crv", Folder()}) {
        fs::permissions(f, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    }
    // Both files become read-only for every class. Reads still succeed, which is why
    // GetAvailableNum still returns 50 while each write returns its failure value.
    fs::permissions(pool_, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(history_, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const std::string poolBytes = ReadFileBytes(pool_);
    const std::string historyBytes = ReadFileBytes(history_);
    // Root ignores file modes, so the run drops to nobody only when the test itself is root.
    Outcome out = RunOps(true, root ? kNobody : -1);
    // Reading still works; every write fails and says so.
    ExpectResults(out, {{"CheckAvailableDB", 1},
                        {"CheckHistoryDB", 1},
                        {"GetAvailableFromDb", 1},
                        {"GetAvailableNum", 50},
                        {"DelAvailableFromDb", 0},
                        {"GetHistoryFromDb_bySN", 1},
                        {"CheckP2pIDBeforeImport", 1},
                        {"SearchHistoryFromDb", 1},
                        {"HandOutFromPool", -1},
                        {"PurgeHandedOutFromPool", 0},
                        {"InsertHistoryToDb", 0},
                        {"ImportAvailableToDb", 0},
                        {"ClearAvailableDB", 0}});
    EXPECT_EQ(ReadFileBytes(pool_), poolBytes);
    EXPECT_EQ(ReadFileBytes(history_), historyBytes);
    const std::string readOnly = "attempt to write a readonly database";
    // With "del", the delete of ID1 is expected to fail, and to be logged exactly 100 times.
    EXPECT_EQ(CountLines(out.log, "CMyDataInfBase::ExcSQL",
                         "执行SQL失败: " + readOnly + ", SQL: delete from 可用 where P2PID = 'ID1'"),
              100);
    EXPECT_EQ(CountLines(out.log, "CMyDataInfP2p::HandOutFromPool",
                         "写入历史记录失败: " + readOnly + ", P2PID: ID0, SerialNo: SN9"),
              1);
    EXPECT_EQ(CountLines(out.log, "CMyDataInfP2p::ClearAvailableDB", "清空表失败: " + readOnly), 1);
}

TEST_F(BadInput, MissingFolder)
{
    // A file where the database folder should be: the folder cannot be made.
    db_.reset();
    // A plain file now sits at the database folder's path, so the folder can never be created.
    // ImportAvailableToDb and ClearAvailableDB then return -99 instead of 0.
    fs::remove_all(Folder());
    WriteFileBytes(Folder(), "in the way");
    Outcome out = RunOps(false);
    auto expected = kAllFail;
    expected["ImportAvailableToDb"] = -99;
    expected["ClearAvailableDB"] = -99;
    ExpectResults(out, expected);
    // The blocking file keeps its content, so no operation deleted it to make room for the folder.
    EXPECT_EQ(ReadFileBytes(Folder()), "in the way");
    const std::string cannot = "unable to open database file";
    EXPECT_EQ(CountLines(out.log, "CMyDataInfBase::ExcSQL", "打开数据库失败: " + cannot + ", 文件: " + pool_), 2);
    EXPECT_EQ(CountLines(out.log, "CMyDataInfP2p::HandOutFromPool", "打开数据库失败: " + cannot + ", 文件: " + pool_),
              1);
}

TEST_F(BadInput, LockedByAnotherProcess)
{
    MakeGoodFiles();
    const std::string poolBytes = ReadFileBytes(pool_);
    const std::string historyBytes = ReadFileBytes(history_);
    CChildProcess holder;
    // The holder prints LOCKED only once it holds both files. Waiting for that line makes sure
    // RunOps meets the lock instead of racing it.
    ASSERT_TRUE(StartStorageChild(holder, {"lock", pool_, history_}));
    std::string line;
    ASSERT_TRUE(holder.ReadLine(line, 30000));
    ASSERT_EQ(line, "LOCKED");
    Outcome out = RunOps(true);
    auto expected = kAllFail;
    expected["DelAvailableFromDb"] = 0;
    ExpectResults(out, expected);
    // The holder's input is closed before Wait expects status 0. The final GetAvailableNum check
    // then runs with the lock gone.
    holder.CloseInput();
    EXPECT_EQ(holder.Wait(), 0);
    EXPECT_EQ(ReadFileBytes(pool_), poolBytes);
    EXPECT_EQ(ReadFileBytes(history_), historyBytes);
    const std::string locked = "database is locked";
    EXPECT_EQ(CountLines(out.log, "CMyDataInfBase::ExcSQL",
                         "执行SQL失败: " + locked + ", SQL: delete from 可用 where P2PID = 'ID1'"),
              100);
    EXPECT_EQ(CountLines(out.log, "CMyDataInfP2p::GetHistoryFromDb_bySN", "准备SQL语句失败: " + locked), 1);
    EXPECT_EQ(CountLines(out.log, "CMyDataInfP2p::ClearAvailableDB", "清空表失败: " + locked), 1);
    // Once the other process lets go, everything is as it was.
    EXPECT_EQ(db_->GetAvailableNum(kType), 50);
}

TEST_F(BadInput, UnexpectedSchema)
{
    {
        RawDb p(pool_);
        ASSERT_EQ(p.Exec("create table 可用 (a TEXT, b TEXT); insert into 可用 values ('x', 'y');"), SQLITE_OK);
        RawDb h(history_);
        ASSERT_EQ(h.Exec("create table history (x TEXT); insert into history values ('z');"), SQLITE_OK);
    }
    Outcome out = RunOps(false);
    auto expected = kAllFail;
    expected["ClearAvailableDB"] = 1; // "DELETE FROM 可用" needs no particular column
    ExpectResults(out, expected);
    EXPECT_TRUE(fs::exists(pool_));
    EXPECT_TRUE(fs::exists(history_));
    // The foreign history row is still there, so no operation dropped or rebuilt the table.
    EXPECT_EQ(RawDb(history_).Value("select x from history"), "z");
    EXPECT_EQ(CountLines(out.log, "CMyDataInfP2p::GetHistoryFromDb_bySN", "准备SQL语句失败: no such column: P2PID"), 1);
    EXPECT_EQ(CountLines(out.log, "CMyDataInfP2p::GetAvailableNum", "准备SQL语句失败: no such column: P2PID"), 1);
}
