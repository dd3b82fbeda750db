#include "app/ChildProcess.h"
#include "app/ConfigIni.h"
#include "app/TextCodec.h"
#include "idservice/CP2pIdService.h"
#include "idservice/IdApplyProtocol.h"
#include "storage/CLegacyMigration.h"
#include "storage/CMyDataInfP2p.h"
#include "storage/HistoryRowSink.h"
#include "storage/IdTypes.h"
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
              (std::vector<std::string>{"MACADDR_AVAIL.MDB", "danale_avail.mdb", "danale_history.mdb", "broken.mdb",
                                        "odd names.mdb", "types.mdb"}));
    const std::string date = Today();
    struct Converted {
        const char* legacy; // the backup's name
        const char* target;
    };
    for (const Converted& c : {Converted{"danale_avail", "danale_avail"}, Converted{"danale_history", "danale_history"},
                               Converted{"MACADDR_AVAIL", "macaddr_avail"}, Converted{"odd names", "odd names"},
                               Converted{"types", "types"}}) {
        SCOPED_TRACE(c.legacy);
        EXPECT_TRUE(fs::exists(db + "/" + c.target + ".db"));
        EXPECT_TRUE(fs::exists(backup + "/" + c.legacy + "_" + date + ".7z"));
    }
    EXPECT_FALSE(fs::exists(db + "/danale_avail.mdb"));
    EXPECT_FALSE(fs::exists(db + "/MACADDR_AVAIL.MDB"));
    EXPECT_FALSE(fs::exists(db + "/MACADDR_AVAIL.db"));
    // Other files stay as the legacy file had them: no index added.
    EXPECT_EQ(Query(db + "/types.db", "SELECT COUNT(*) FROM sqlite_master")[0][0], Int(1));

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

// Legacy files copied over from Windows carry any letter case; each becomes the pool or
// history file the services open.
TEST_F(MigrationBesideServiceTest, ACapitalisedLegacyFileBecomesTheTypesFile)
{
    struct Case {
        const char* fixture;
        const char* as;
        const char* target;
    };
    for (const Case& c : {Case{"macaddr_avail.mdb", "MACADDR_AVAIL.MDB", "macaddr_avail.db"},
                          Case{"danale_avail.mdb", "Danale_Avail.mdb", "danale_avail.db"},
                          Case{"danale_history.mdb", "DANALE_HISTORY.Mdb", "danale_history.db"}}) {
        SCOPED_TRACE(c.as);
        CopyFixture(c.fixture, db, c.as);
        WriteFileBytes(db + "/0.mdb", "sorts first, yet comes after the pool and history files");
        ClearCapturedLog();

        CLegacyMigration(Settings("")).MigrateLegacyDatabases();

        EXPECT_EQ(ConvertedInOrder(), (std::vector<std::string>{c.as, "0.mdb"}));
        EXPECT_TRUE(fs::exists(db + "/" + c.target));
        EXPECT_FALSE(fs::exists(db + "/" + c.as));
        fs::remove(db + "/0.mdb");
    }
    CMyDataInfP2p storage(Site());
    EXPECT_EQ(storage.GetAvailableNum(kMacTypeCode), 4);
    EXPECT_EQ(storage.GetAvailableNum(kDanaleTypeCode), 5);
    P2pHistoryInfo record{};
    ASSERT_EQ(storage.GetHistoryFromDb_bySN(kDanaleTypeCode, "SN0002", record), 1);
    EXPECT_STREQ(record.P2PID, "DNL-100002");
    // The MAC pool got its address index, as the services' start checks give it.
    EXPECT_EQ(
        Column(db + "/macaddr_avail.db", "SELECT name FROM sqlite_master WHERE name = 'idx_avail_macaddr_nocase'"),
        std::vector<std::string>{"idx_avail_macaddr_nocase"});
}

// A history the station has recorded into since the legacy file was first tried (its
// conversion failed, or its backup did): the conversion adds the legacy hand-outs and drops
// none of the later ones.
TEST_F(MigrationBesideServiceTest, AHistoryConvertedOntoTheStationsOwnKeepsEveryLaterHandOut)
{
    CMyDataInfP2p storage(Site());
    auto handOut = [&](const char* p2pid, const char* serial) {
        P2pHistoryInfo record{};
        SetField(record.P2PID, p2pid);
        SetField(record.SerialNo, serial);
        SetField(record.UUID, "U-LATER");
        SetField(record.P2PDATA, "later");
        ASSERT_EQ(storage.InsertHistoryToDb(kDanaleTypeCode, record), 1);
    };
    handOut("DNL-200001", "SN0001");   // a camera of the legacy history, given another identity
    handOut("DNL-100002", "SN-LATER"); // an identity of the legacy history, imported again
    handOut("DNL-200009", "SN-NEW");
    CopyFixture("danale_history.mdb", db);

    CLegacyMigration(Settings("")).MigrateLegacyDatabases();

    EXPECT_FALSE(fs::exists(db + "/danale_history.mdb"));
    struct Expected {
        const char* serial;
        int found;
        const char* p2pid;
    };
    const std::vector<Expected> cases = {
        {"SN0001", 1, "DNL-200001"},   // the later row wins
        {"SN-LATER", 1, "DNL-100002"}, // ... and keeps its identity for itself alone
        {"SN-NEW", 1, "DNL-200009"},
        {"SN0003", 1, "DNL-100003"}, // added from the legacy file
        {"SN0002", 0, ""},           // its identity is another camera's now
    };
    std::vector<std::string> serials;
    for (const Expected& e : cases) {
        serials.push_back(e.serial);
    }
    std::vector<P2pHistoryInfo> records;
    std::vector<int> found;
    storage.GetHistoriesFromDb_bySN(kDanaleTypeCode, serials, records, found);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].serial);
        EXPECT_EQ(found[i], cases[i].found);
        EXPECT_STREQ(records[i].P2PID, cases[i].p2pid);
    }
    // SN0001's earlier identity stays recorded, so it can never be handed out again.
    EXPECT_EQ(Column(db + "/danale_history.db", "SELECT SerialNo FROM history WHERE P2PID = 'DNL-100001'"),
              std::vector<std::string>{"SN0001"});
    EXPECT_EQ(Query(db + "/danale_history.db", "SELECT COUNT(*) FROM history")[0][0], Int(5));
    EXPECT_TRUE(LogHas(db + "/danale_history.mdb:history merge completed, 2 records added, 1 already in the target"));
}

TEST(LegacyMigrationNamesTest, TargetPaths)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/d/db/tutk_avail.mdb", "/d/db/tutk_avail.db"},
        // a type's pool or history gets the name the stores open; the folder keeps its case
        {"/D/DB/TUTK_AVAIL.MDB", "/D/DB/tutk_avail.db"},
        {"/d/db/Danale_History.Mdb", "/d/db/danale_history.db"},
        {"/d/db/KX20PRO_4GDIRECT_avail.mdb", "/d/db/kx20pro_4gdirect_avail.db"},
        {"MACADDR_HISTORY.MDB", "macaddr_history.db"},
        // no type of that name, or no pool or history: only the extension changes
        {"/d/db/FOO_AVAIL.MDB", "/d/db/FOO_AVAIL.db"},
        {"/d/db/TUTK.MDB", "/d/db/TUTK.db"},
        {"/d/db/TUTK_AVAIL.MDB.MDB", "/d/db/TUTK_AVAIL.MDB.db"},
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
