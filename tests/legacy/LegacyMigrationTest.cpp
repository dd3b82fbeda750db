#include "app/ChildProcess.h"
#include "app/ConfigIni.h"
#include "app/TextCodec.h"
#include "idservice/CP2pIdService.h"
#include "idservice/IdApplyProtocol.h"
#include "storage/CLegacyMigration.h"
#include "storage/CMyDataInfP2p.h"
#include "storage/HistoryRowSink.h"
#include "tests/legacy/LegacyTestSupport.h"
#include "tests/support/ManualScheduler.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

std::string Today()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y%m%d", &local);
    return buf;
}

void WriteScript(const std::string& path, const std::string& body)
{
    WriteFileBytes(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
}

class MigrationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ClearCapturedLog();
        db = dir / "db";
        backup = db + "/backup";
        fs::create_directories(db);
    }

    // The database folder, with the lines of the migration and its storage work captured.
    StorageSite Site() const { return StorageSite{db, CaptureLog()}; }

    LegacyMigrationSettings Settings(const std::string& archiver)
    {
        LegacyMigrationSettings s;
        s.site = Site();
        s.archiver = archiver;
        s.password = "Harborlantern~904";
        s.reader = BM_MDBREAD;
        return s;
    }

    std::vector<std::string> ConvertedInOrder() const
    {
        std::vector<std::string> names;
        const std::string start = "Start converting MDB to SQLite3: " + db + "/";
        for (const std::string& line : CapturedLog()) {
            if (line.rfind(start, 0) == 0) {
                names.push_back(line.substr(start.size(), line.find(" -> ") - start.size()));
            }
        }
        return names;
    }

    TempDir dir;
    std::string db;
    std::string backup;
};

} // namespace

// A database folder with pool, history and other legacy files, a broken one and files that
// are no legacy files; packed with the real 7-Zip program.
TEST_F(MigrationTest, WholeFolderIsConvertedAndPackedPoolAndHistoryFirst)
{
    std::string archiver = CLegacyMigration::FindArchiver("");
    ASSERT_FALSE(archiver.empty()) << "7-Zip is not installed";
    CopyFixture("types.mdb", db);
    CopyFixture("odd names.mdb", db);
    CopyFixture("danale_history.mdb", db);
    CopyFixture("danale_avail.mdb", db);
    CopyFixture("macaddr_avail.mdb", db, "MACADDR_AVAIL.MDB");
    WriteFileBytes(db + "/broken.mdb", "not an Access file");
    WriteFileBytes(db + "/notes.txt", "keep me");
    fs::create_directories(db + "/folder.mdb");

    CLegacyMigration(Settings(archiver)).MigrateLegacyDatabases();

    EXPECT_EQ(ConvertedInOrder(),
              (std::vector<std::string>{"danale_avail.mdb", "danale_history.mdb", "MACADDR_AVAIL.MDB", "broken.mdb",
                                        "odd names.mdb", "types.mdb"}));
    const std::string date = Today();
    for (const char* base : {"danale_avail", "danale_history", "MACADDR_AVAIL", "odd names", "types"}) {
        SCOPED_TRACE(base);
        EXPECT_TRUE(fs::exists(db + "/" + base + ".db"));
        EXPECT_TRUE(fs::exists(backup + "/" + base + "_" + date + ".7z"));
    }
    EXPECT_FALSE(fs::exists(db + "/danale_avail.mdb"));
    EXPECT_FALSE(fs::exists(db + "/MACADDR_AVAIL.MDB"));
    EXPECT_EQ(Query(db + "/MACADDR_AVAIL.db", "SELECT COUNT(*) FROM sqlite_master")[0][0], Int(1));

    // The broken file stays for the next start; the others are left alone.
    EXPECT_TRUE(LogHas("mdb transformed failed: Failed to read MDB table structures\n"));
    EXPECT_EQ(ReadFileBytes(db + "/broken.mdb"), "not an Access file");
    EXPECT_FALSE(fs::exists(db + "/broken.db"));
    EXPECT_EQ(ReadFileBytes(db + "/notes.txt"), "keep me");
    EXPECT_TRUE(fs::is_directory(db + "/folder.mdb"));

    // The archive opens only with the password, names included, and holds the file as it was.
    std::string archive = backup + "/danale_history_" + date + ".7z";
    EXPECT_NE(RunChildProcess({archiver, "l", archive}, ""), 0);
    EXPECT_NE(RunChildProcess({archiver, "t", "-pwrong", archive}, ""), 0);
    std::string out = dir / "out";
    ASSERT_EQ(RunChildProcess({archiver, "x", "-pHarborlantern~904", "-o" + out, archive}, ""), 0);
    EXPECT_EQ(ReadFileBytes(out + "/danale_history.mdb"), ReadFileBytes(Fixture("danale_history.mdb")));
}

TEST_F(MigrationTest, PasswordGoesThroughStandardInputNeverOnTheCommandLine)
{
    std::string archiver = dir / "7z";
    WriteScript(archiver, "printf '%s\\n' \"$@\" > '" + dir / "args" + "'\ncat > '" + dir / "stdin" +
                              "'\necho packed > \"$8\"\n");
    std::string mdb = CopyFixture("danale_avail.mdb", db);
    std::string archive = backup + "/danale_avail_" + Today() + ".7z";
    fs::create_directories(backup);
    WriteFileBytes(archive, "archive of an earlier start today");

    CLegacyMigration(Settings(archiver)).MigrateLegacyDatabases();

    EXPECT_EQ(ReadFileBytes(dir / "args"), "a\n-t7z\n-p\n-mhe=on\n-bd\n-y\n--\n" + archive + "\n" + mdb + "\n");
    EXPECT_EQ(ReadFileBytes(dir / "stdin"), "Harborlantern~904\n");
    EXPECT_EQ(ReadFileBytes(archive), "packed\n"); // the earlier archive of that name is replaced
    EXPECT_FALSE(fs::exists(mdb));
}

// Without an archiver, or when packing fails (a full disk, say), the legacy file is moved to
// the backup folder unpacked, replacing a file of that name; the converted .db stays in use.
TEST_F(MigrationTest, WithoutWorkingArchiverTheFileIsMovedToTheBackupFolder)
{
    std::string failing = dir / "7z-failing";
    WriteScript(failing, "cat > /dev/null\necho partial > \"$8\"\nexit 2\n");
    struct Case {
        const char* name;
        std::string archiver;
    };
    for (const Case& c : {Case{"missing", ""}, Case{"missing file", dir / "nothing-here"}, Case{"failing", failing}}) {
        SCOPED_TRACE(c.name);
        ClearCapturedLog();
        std::string mdb = CopyFixture("danale_avail.mdb", db);
        fs::create_directories(backup);
        WriteFileBytes(backup + "/danale_avail.mdb", "older copy");

        CLegacyMigration(Settings(c.archiver)).MigrateLegacyDatabases();

        EXPECT_TRUE(LogHas("MDB compressed failed: " + mdb));
        EXPECT_FALSE(fs::exists(mdb));
        EXPECT_EQ(ReadFileBytes(backup + "/danale_avail.mdb"), ReadFileBytes(Fixture("danale_avail.mdb")));
        EXPECT_FALSE(fs::exists(backup + "/danale_avail_" + Today() + ".7z"));
        EXPECT_TRUE(fs::exists(db + "/danale_avail.db"));
    }
}

// The station keeps paths in GBK; on disk the same names are UTF-8.
TEST_F(MigrationTest, ChineseFolderAndFileNames)
{
    const std::string folder = dir / "数据库"; // GBK, as the station holds it
    const std::string onDisk = GbkToUtf8(folder);
    fs::create_directories(onDisk);
    fs::copy_file(Fixture("danale_history.mdb"), onDisk + "/" + GbkToUtf8("旧库_history.mdb"));
    LegacyMigrationSettings settings = Settings("");
    settings.site.dbFolder = folder;

    CLegacyMigration(settings).MigrateLegacyDatabases();

    EXPECT_EQ(Query(onDisk + "/" + GbkToUtf8("旧库_history.db"), "SELECT COUNT(*) FROM history")[0][0], Int(3));
    EXPECT_TRUE(fs::exists(onDisk + "/backup/" + GbkToUtf8("旧库_history.mdb")));
    EXPECT_TRUE(
        LogHas("Start converting MDB to SQLite3: " + folder + "/旧库_history.mdb -> " + folder + "/旧库_history.db"));
    EXPECT_TRUE(LogHas("MDB compressed failed: " + folder + "/旧库_history.mdb"));
}

TEST_F(MigrationTest, FolderWithoutLegacyFilesLogsNothing)
{
    WriteFileBytes(db + "/danale_avail.db", "");
    CLegacyMigration(Settings("")).MigrateLegacyDatabases();
    EXPECT_TRUE(CapturedLog().empty());
    EXPECT_TRUE(fs::is_directory(backup));

    LegacyMigrationSettings missing = Settings("");
    missing.site.dbFolder = dir / "no such folder";
    CLegacyMigration(missing).MigrateLegacyDatabases();
    EXPECT_TRUE(CapturedLog().empty());
}

namespace {

// The services' storage and the migration on the same files, as in the station.
class MigrationBesideServiceTest : public MigrationTest {
protected:
    static std::vector<std::string> Column(const std::string& path, const std::string& sql)
    {
        std::vector<std::string> texts;
        for (const Row& row : Query(path, sql)) {
            texts.push_back(row.at(0).text);
        }
        return texts;
    }
    static std::string ReplyData(const std::string& reply)
    {
        IdApplyReply parsed;
        return ParseIdApplyReply(reply.c_str(), parsed) == 0 ? parsed.serialData : "no reply";
    }
};

class CountingSink : public IHistoryRowSink {
public:
    int RowCount() const override { return rows; }
    void AppendRow(const std::vector<std::string>&, const P2pHistoryInfo&) override { ++rows; }
    int rows = 0;
};

} // namespace

// The service window is open (pool files made, counts shown) when the migration converts a
// history of an older station, one without UUID, UploadTime and ReportTime; then a camera of
// that history asks again.
TEST_F(MigrationBesideServiceTest, ACameraOfAConvertedOlderHistoryGetsItsIdentityBack)
{
    QueuePoster poster;
    CP2pIdService service(poster, Site());
    service.InitStorage();
    CopyFixture("danale_avail.mdb", db);
    CopyFixture("danale_history.mdb", db);

    CLegacyMigration(Settings("")).MigrateLegacyDatabases();

    // The files come with today's columns: no look-up or query ever meets the older form.
    const std::string history = db + "/danale_history.db";
    const std::vector<std::string> columns = Column(history, "SELECT name FROM pragma_table_info('history')");
    for (const char* name : {"UUID", "UploadTime", "ReportTime"}) {
        EXPECT_NE(std::find(columns.begin(), columns.end(), name), columns.end()) << name;
    }
    const std::vector<std::string> poolColumns =
        Column(db + "/danale_avail.db", "SELECT name FROM pragma_table_info('" + GbkToUtf8("可用") + "')");
    EXPECT_NE(std::find(poolColumns.begin(), poolColumns.end(), "ImportIndex"), poolColumns.end());
    CMyDataInfP2p storage(Site());
    CountingSink sink;
    EXPECT_EQ(storage.SearchHistoryFromDb(0, "", sink), 1);
    EXPECT_EQ(sink.rows, 3);

    // The camera gets its identity of the older station; a new camera the first pool entry.
    EXPECT_EQ(ReplyData(service.GetP2pidXMLbyCameraID(0, "SN0002", "U-2", "IPC")), "444e4c2d313030303032");
    EXPECT_EQ(ReplyData(service.GetP2pidXMLbyCameraID(0, "SN-NEW", "U-9", "IPC")), "444e4c2d303030303031");
    ASSERT_GE(service.Pane().Lines().size(), 1u);
    EXPECT_EQ(service.Pane().Lines()[0].substr(20), "大拿P2P:从历史记录中重复分配给 DNL-100002-->SN0002 UUID U-2");
    EXPECT_EQ(storage.GetAvailableNum(0), 4);
}

// An older pool turns up holding an entry this station has already handed out: the
// converted pool loses it before anyone counts or hands out from it.
TEST_F(MigrationBesideServiceTest, AConvertedPoolLosesTheEntriesTheHistoryHasHandedOut)
{
    CMyDataInfP2p storage(Site());
    P2pHistoryInfo record{};
    SetField(record.P2PID, "DNL-000002");
    SetField(record.SerialNo, "SN-X");
    SetField(record.P2PDATA, "444e4c2d303030303032");
    ASSERT_EQ(storage.InsertHistoryToDb(0, record), 1);
    CopyFixture("danale_avail.mdb", db);

    CLegacyMigration(Settings("")).MigrateLegacyDatabases();

    EXPECT_EQ(
        Column(db + "/danale_avail.db", "SELECT P2PID FROM \"" + GbkToUtf8("可用") + "\" ORDER BY ImportIndex, rowid"),
        (std::vector<std::string>{"DNL-000001", "DNL-000003", "DNL-000004", "DNL-000005"}));
    EXPECT_EQ(storage.GetAvailableNum(0), 4);
}

TEST(LegacyMigrationNamesTest, TargetPaths)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/d/db/tutk_avail.mdb", "/d/db/tutk_avail.db"},
        {"/d/db/TUTK_AVAIL.MDB", "/d/db/TUTK_AVAIL.db"},
        {"/d/db/x.Mdb", "/d/db/x.db"},
        {"/d/db/x.mdb.mdb", "/d/db/x.mdb.db"},
        {"/d/old.mdb/x.MDB", "/d/old.mdb/x.db"},
    };
    for (const auto& [mdb, target] : cases) {
        EXPECT_EQ(CLegacyMigration::TargetPathOf(mdb), target) << mdb;
    }
}

TEST(LegacyMigrationNamesTest, BackupPasswordSetting)
{
    TempDir program;
    TempDir working;
    // a system-wide install: the program folder is read, the working folder's copy wins
    CConfigIni ini(program / "config.ini", working / "config.ini", false);
    EXPECT_EQ(CLegacyMigration::BackupPassword(ini), "Harborlantern~904");
    WriteFileBytes(program / "config.ini", "[Config]\nUser=op\n[backup]\n password = from program;folder \n");
    EXPECT_EQ(CLegacyMigration::BackupPassword(ini), "from program;folder");
    WriteFileBytes(working / "config.ini", "[Backup]\r\nPassword=from working folder\r\n");
    EXPECT_EQ(CLegacyMigration::BackupPassword(ini), "from working folder");
}

TEST(LegacyMigrationNamesTest, ArchiverBesideTheProgramComesFirst)
{
    TempDir program;
    std::string onPath = CLegacyMigration::FindArchiver(program.Path());
    EXPECT_NE(onPath, program / "7z");
    WriteScript(program / "7z", "exit 0\n");
    EXPECT_EQ(CLegacyMigration::FindArchiver(program.Path()), program / "7z");
}
