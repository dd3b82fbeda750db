// The shared pool's administration through benchmate-pool: a station's login and what it may
// not do, clears and their record, databases pg-init must not touch, and a backup restored.
#include "app/TextCodec.h"
#include "storage/CMyDataInfP2p.h"
#include "storage/DbConnection.h"
#include "storage/pg/PgConnection.h"
#include "storage/pg/PgSchema.h"
#include "tests/sharedpool/SharedPoolSuite.h"
#include "tests/support/TempSite.h"
#include "tools/support/PgServer.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cctype>
#include <chrono>
#include <ctime>
#include <regex>
#include <set>
#include <sstream>

namespace {

// The TUTK type number, which the pool tool prints as TUTK in its clear and clears lines.
constexpr int kTutk = 3;
constexpr int kTuya = 5;

// Each test gets a database of its own on the suite's server, but starts without tables: every
// test except the login test runs pg-init itself, and that one runs pg-init --grant. The tool runs
// with docs_ as its site, so its local files and the tests' dumps share one folder.
class PoolToolAdmin : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without the server binaries, every test of the fixture is skipped before a database is
        // made.
        if (SuiteServer() == nullptr) {
            GTEST_SKIP() << "PostgreSQL 15 server binaries missing: " << PgServer::Missing();
        }
        db_ = NewDatabase("admin");
    }

    // Runs the pool tool against the given URL as a station, by default line-7. An empty URL
    // leaves the tool on its local files, where clears answers with no shared pool.
    ProgramRun Tool(std::vector<std::string> args, const std::string& url, const std::string& station = "line-7")
    {
        return RunPoolTool(std::move(args), docs_.Path(), url, station);
    }
    // The fixture's database through the server's default login, which clears lists as benchmate.
    ProgramRun Tool(std::vector<std::string> args) { return Tool(std::move(args), SuiteServer()->Uri(db_)); }

    // An empty database name means the fixture's database. A failed query only fails the
    // expectation, so the caller still gets whatever text came back.
    std::string Sql(const std::string& sql, const std::string& database = "")
    {
        bool ok = false;
        std::string out = SuiteServer()->Sql(sql, database.empty() ? db_ : database, &ok);
        EXPECT_TRUE(ok) << sql;
        return out;
    }

    // Hand-outs of the type to the cameras, from a station of its own; their P2P IDs.
    std::vector<std::string> HandOut(const std::string& uri, int type, const std::vector<std::string>& cameras,
                                     std::vector<PgHandOutResult::Status>* statuses = nullptr)
    {
        // Each call opens a station of its own, so the hand-outs do not depend on any earlier
        // connection.
        StoreStation station(uri, "line-7");
        EXPECT_TRUE(station.Up());
        std::vector<PgHandOutRequest> requests;
        for (const std::string& c : cameras) {
            // Each request carries the camera, a second field built from it as U-<camera>, and the
            // device type IPC.
            requests.push_back({c, "U-" + c, "IPC"});
        }
        std::vector<PgHandOutResult> results;
        // The tests read the IDs by position (given[3] for BK-CAM-3), so they rely on the results
        // coming back in the order of the requests.
        EXPECT_EQ(station.store.HandOutBatch(type, requests, results), PgPoolStore::Outcome::Ok)
            << station.store.LastError();
        std::vector<std::string> ids;
        for (const PgHandOutResult& r : results) {
            ids.push_back(r.record.p2pid);
            // The statuses are only collected when the caller asks for them. They are appended, so
            // a vector passed in should start empty.
            if (statuses != nullptr) {
                statuses->push_back(r.status);
            }
        }
        return ids;
    }

    // Every row but the pool's, as text: what a station's login must never change.
    std::string HandOuts(const std::string& database = "")
    {
        // One text line of every row that is not in the pool, with NULLs shown as '-' and rows
        // ordered by type and identity key. Two snapshots compare equal only if no hand-out or
        // set-aside row changed, while imports and clears, which touch pool rows only, leave it
        // alone.
        return Sql("SELECT string_agg(id_type || ' ' || state || ' ' || encode(p2pid, 'escape') || ' ' || "
                   "coalesce(encode(serial_no, 'escape'), '-') || ' ' || coalesce(record_id::text, '-') || ' ' || "
                   "coalesce(station, '-'), ',' ORDER BY id_type, identity_key) FROM benchmate_identity "
                   "WHERE state <> 'pool'",
                   database);
    }

    // The site folder: docs_ / "name" gives a path inside it for input files and dumps.
    TempSite docs_;
    std::string db_;
};

// Roles belong to the whole server, not to one database, so a role can be left over from an
// earlier test. The DO block swallows duplicate_object so that EnsureRole can be called again
// without failing.
void EnsureRole(const std::string& role)
{
    bool ok = false;
    SuiteServer()->Sql("DO $$ BEGIN CREATE ROLE " + role + " LOGIN; EXCEPTION WHEN duplicate_object THEN NULL; END $$",
                       "postgres", &ok);
    ASSERT_TRUE(ok);
}

// Formats an epoch as local time in the same form as the CLEARED column of clears, so the expected
// lines can be built from the database's own timestamps. The buffer stays empty if localtime_r
// cannot convert.
std::string LocalTime(int64_t seconds)
{
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    char text[32] = "";
    localtime_r(&t, &tm);
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

// A station's login (pg-init --grant) hands out, imports and clears, and cannot change or
// remove a hand-out, an identity set aside or the tables, whatever SQL it sends.
TEST_F(PoolToolAdmin, AStationLoginWorksAndCannotTouchHandOuts)
{
    // The role has to exist before pg-init --grant; for a missing role the tool exits with status
    // 1.
    EnsureRole("station1");
    const ProgramRun init = Tool({"pg-init", "--grant", "station1"});
    ASSERT_EQ(init.status, 0) << init.Text();
    EXPECT_TRUE(
        init.Has(GbkToUtf8("登录角色station1现可分配ID、导入、清空号池、查询、读写测试记录；不能修改或删除分配记录")))
        << init.Text();
    // Twenty TUTK IDs with the prefix ST. The import file below repeats one of them, so with
    // --existing skip it is expected to write two and skip one.
    FillPool(db_, kTutk, "ST", 20);
    // A set-aside identity and its record, added by hand, so the attempts below are also checked
    // against a set_aside row and not only against hand-outs.
    Sql("INSERT INTO benchmate_identity (id_type, state, p2pid, p2pdata) VALUES (3, 'set_aside', 'ASIDE', 'd');"
        "INSERT INTO benchmate_set_aside (id_type, serial_no, p2pid, p2pdata, import_time, alloc_time, station, "
        "reason) VALUES (3, 'SN-X', 'ASIDE', 'd', now(), now(), 'line-1', 'identity_taken')");
    // A URL that logs in as station1, the role just granted.
    const std::string asStation = UriAs(db_, "station1");

    // What a station does.
    std::vector<PgHandOutResult::Status> statuses;
    const std::vector<std::string> ids = HandOut(asStation, kTutk, {"CAM-1", "CAM-2"}, &statuses);
    ASSERT_EQ(statuses, (std::vector{PgHandOutResult::Status::HandedOut, PgHandOutResult::Status::HandedOut}));
    WriteFileBytes(docs_ / "ids.txt", "NEW-1\nNEW-2\nST00000005\n");
    const ProgramRun import = Tool({"import", "3", docs_ / "ids.txt", "--existing", "skip"}, asStation);
    EXPECT_EQ(import.status, 0) << import.Text();
    EXPECT_TRUE(import.Has(GbkToUtf8("写入2条，跳过1条"))) << import.Text();
    EXPECT_EQ(Tool({"count", "3"}, asStation).status, 0);
    EXPECT_EQ(Tool({"search", "3", "CAM"}, asStation).status, 0);
    // The snapshot is taken after the station's allowed work, so only the forbidden statements
    // below could change it.
    const std::string before = HandOuts();
    ASSERT_NE(before.find("CAM-1"), std::string::npos) << before;

    // What it may not: refused, or it touches no row.
    const struct {
        const char* sql;
        bool mustFail;
    } attempts[] = {
        {"DELETE FROM benchmate_identity WHERE state = 'handed_out'", false},
        {"DELETE FROM benchmate_identity WHERE state <> 'pool'", false},
        {"UPDATE benchmate_identity SET serial_no = 'x' WHERE state = 'handed_out'", false},
        {"UPDATE benchmate_identity SET state = 'pool', serial_no = NULL, record_id = NULL, uuid = NULL, "
         "device_type = NULL, alloc_time = NULL, station = NULL WHERE state = 'handed_out'",
         false},
        {"UPDATE benchmate_identity SET state = 'pool' WHERE state = 'set_aside'", false},
        {"UPDATE benchmate_history SET station = 'x'", false},
        {"DELETE FROM benchmate_history", false},
        {"DELETE FROM benchmate_set_aside", true},
        {"UPDATE benchmate_set_aside SET reason = 'camera_taken'", true},
        {"DROP TABLE benchmate_identity", true},
        {"TRUNCATE benchmate_identity", true},
        {"ALTER TABLE benchmate_identity DISABLE ROW LEVEL SECURITY", true},
        {"DROP POLICY benchmate_clear ON benchmate_identity", true},
        {"DELETE FROM benchmate_pool_clears", true},
        {"UPDATE benchmate_schema SET version = 1", true},
        {"INSERT INTO benchmate_pool_clears (id_type, station, login, removed) VALUES (3, 'x', 'someone', 1)", true},
    };
    std::string error;
    auto db = PgConnection::Open(asStation, &error);
    ASSERT_NE(db, nullptr) << error;
    // All attempts go through one connection as the station. After each one the snapshot is
    // compared again, so a statement that reports zero rows but still changes a hand-out is
    // caught.
    for (const auto& a : attempts) {
        const PgResult r = db->Exec(a.sql);
        if (a.mustFail) {
            EXPECT_FALSE(r.Ok()) << a.sql;
        } else {
            EXPECT_TRUE(!r.Ok() || r.Affected() == 0) << a.sql << ": " << r.Affected() << " rows";
        }
        EXPECT_EQ(HandOuts(), before) << a.sql;
    }
    // The set-aside row and the schema version outlive all of the attempts.
    EXPECT_EQ(Sql("SELECT count(*) FROM benchmate_set_aside"), "1");
    EXPECT_EQ(Sql("SELECT version FROM benchmate_schema"), std::to_string(PgSchema::kVersion));

    // A clear by the station empties the pool only, and names the login.
    const ProgramRun clear = Tool({"clear", "3"}, asStation);
    EXPECT_EQ(clear.status, 0) << clear.Text();
    EXPECT_EQ(Sql("SELECT count(*) FROM benchmate_pool"), "0");
    EXPECT_EQ(HandOuts(), before);
    const ProgramRun clears = Tool({"clears"}, asStation);
    // The clear record names the type, the station (the tool's default, line-7) and the login
    // station1, followed by the time.
    EXPECT_TRUE(clears.Has("3\tTUTK\tline-7\tstation1\t")) << clears.Text();
    // CAM-1 asks again after the pool is empty and still gets its first ID, because a known camera
    // does not draw from the pool.
    EXPECT_EQ(HandOut(asStation, kTutk, {"CAM-1"}), std::vector<std::string>{ids[0]}) << "known after the clear";
}

// clear on the shared pool says it empties every station's pool; clears lists what was
// cleared, by whom, newest first.
TEST_F(PoolToolAdmin, ClearsAreSaidAndListed)
{
    // Five TUTK, seven TUYA and two MAC identities; these counts come back below in the REMOVED
    // column.
    ASSERT_EQ(Tool({"pg-init"}).status, 0);
    FillPool(db_, kTutk, "C", 5);
    FillPool(db_, kTuya, "Y", 7);
    FillPool(db_, 4607, "MAC=", 2);
    const ProgramRun tutk = Tool({"clear", "TUTK"});
    EXPECT_EQ(tutk.status, 0) << tutk.Text();
    EXPECT_TRUE(tutk.Has(GbkToUtf8("已清空共享号池中的TUTK P2P（所有工位）"))) << tutk.Text();
    EXPECT_TRUE(tutk.Has("3\tTUTK\tTUTK P2P\t0")) << tutk.Text();
    // Cleared from station line-9, so the STATION column is not the same on every line.
    const ProgramRun tuya = Tool({"clear", "5"}, SuiteServer()->Uri(db_), "line-9");
    EXPECT_EQ(tuya.status, 0) << tuya.Text();
    const ProgramRun mac = Tool({"clear", "MACADDR"});
    // For MAC addresses the tool prints the station's own local line as well as the shared-pool
    // line.
    EXPECT_TRUE(mac.Has(GbkToUtf8("已清空数据库中所有MAC地址"))) << "the station's own line stays\n" << mac.Text();
    EXPECT_TRUE(mac.Has(GbkToUtf8("已清空共享号池中的MAC地址（所有工位）"))) << mac.Text();

    const ProgramRun all = Tool({"clears"});
    ASSERT_EQ(all.status, 0) << all.Text();
    std::vector<std::string> at; // newest first
    // The epochs are read newest first by clear_id and truncated to whole seconds, so that
    // LocalTime gives the exact CLEARED text the tool prints.
    std::istringstream epochs(
        Sql("SELECT floor(extract(epoch FROM cleared_at))::bigint FROM benchmate_pool_clears ORDER BY clear_id DESC"));
    for (long long t; epochs >> t;) {
        at.push_back(LocalTime(t));
    }
    ASSERT_EQ(at.size(), 3u);
    // A header, then one line per clear, newest first. The login is benchmate because these clears
    // used the default URL.
    EXPECT_EQ(all.lines, (std::vector<std::string>{"TYPE\tNAME\tSTATION\tLOGIN\tCLEARED\tREMOVED",
                                                   "4607\tMACADDR\tline-7\tbenchmate\t" + at[0] + "\t2",
                                                   "5\tTUYA\tline-9\tbenchmate\t" + at[1] + "\t7",
                                                   "3\tTUTK\tline-7\tbenchmate\t" + at[2] + "\t5"}));
    EXPECT_TRUE(std::regex_match(at[0], std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}")));
    // clears 1 keeps only the newest clear: the header plus one line.
    const ProgramRun last = Tool({"clears", "1"});
    EXPECT_EQ(last.lines.size(), 2u) << last.Text();

    // Usage errors, and the local files.
    EXPECT_EQ(Tool({"clears", "0"}).status, 2);
    // Exit status 2 for usage errors: a count of zero, a count that is not a number, or an extra
    // argument.
    EXPECT_EQ(Tool({"clears", "x"}).status, 2);
    EXPECT_EQ(Tool({"clears", "1", "2"}).status, 2);
    // With an empty URL, clears fails with status 1, while clear works on the local files and
    // prints nothing about the shared pool.
    const ProgramRun local = Tool({"clears"}, "");
    EXPECT_EQ(local.status, 1);
    EXPECT_TRUE(local.Has("no shared pool")) << local.Text();
    const ProgramRun localClear = Tool({"clear", "3"}, "");
    EXPECT_EQ(localClear.status, 0) << localClear.Text();
    EXPECT_FALSE(localClear.Has(GbkToUtf8("共享号池"))) << localClear.Text();
}

// pg-init leaves alone what is not its own to change, and says why.
TEST_F(PoolToolAdmin, PgInitLeavesOtherDatabasesAlone)
{
    // station2 exists, so the check below shows that the refused --grant gave it no rights, rather
    // than failing for a missing role.
    EnsureRole("station2");
    // Every relation in public with its kind; any object made, dropped or changed in kind shows up
    // as a different string.
    const std::string objects =
        "SELECT string_agg(relname || ':' || relkind::text, ',' ORDER BY relname) FROM pg_class "
        "WHERE relnamespace = 'public'::regnamespace";

    // Another version's tables.
    ASSERT_EQ(Tool({"pg-init"}).status, 0);
    FillPool(db_, kTutk, "V", 3);
    // A schema version the tool does not know. Both pg-init and pg-init --grant must stop with
    // status 1 and leave the tables, the rows, the version and station2's rights as they were.
    Sql("UPDATE benchmate_schema SET version = 99");
    const std::string tables = Sql(objects);
    const std::string rows = Sql("SELECT string_agg(encode(p2pid, 'escape'), ',' ORDER BY 1) FROM benchmate_identity");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"pg-init"}, std::vector<std::string>{"pg-init", "--grant", "station2"}}) {
        const ProgramRun newer = Tool(args);
        EXPECT_EQ(newer.status, 1) << newer.Text();
        EXPECT_TRUE(newer.Has("version 99")) << newer.Text();
        EXPECT_EQ(Sql(objects), tables);
        EXPECT_EQ(Sql("SELECT string_agg(encode(p2pid, 'escape'), ',' ORDER BY 1) FROM benchmate_identity"), rows);
        EXPECT_EQ(Sql("SELECT version FROM benchmate_schema"), "99");
        // psql prints false as f: station2 got no SELECT.
        EXPECT_EQ(Sql("SELECT has_table_privilege('station2', 'benchmate_identity', 'SELECT')"), "f");
    }

    // Another program's table of one of our names, no benchmate_schema.
    const std::string foreign = NewDatabase("foreign");
    // A table with one of our names but no benchmate_schema: pg-init refuses, names the table, and
    // both of its rows stay.
    Sql("CREATE TABLE benchmate_pool (id serial PRIMARY KEY, note text); "
        "INSERT INTO benchmate_pool (note) VALUES ('theirs'), ('also theirs')",
        foreign);
    const std::string theirs = Sql(objects, foreign);
    const ProgramRun other = Tool({"pg-init"}, SuiteServer()->Uri(foreign));
    EXPECT_EQ(other.status, 1) << other.Text();
    EXPECT_TRUE(other.Has("benchmate_pool")) << other.Text();
    EXPECT_TRUE(other.Has("not this program's tables")) << other.Text();
    EXPECT_EQ(Sql(objects, foreign), theirs);
    EXPECT_EQ(Sql("SELECT string_agg(id || note, ',' ORDER BY id) FROM benchmate_pool", foreign),
              "1theirs,2also theirs");

    // --grant: a role that is not there, a missing name.
    const std::string fresh = NewDatabase("grant");
    // An unknown role fails with status 1. A missing role name or an extra argument is a usage
    // error, status 2.
    const ProgramRun nobody = Tool({"pg-init", "--grant", "no_such_station"}, SuiteServer()->Uri(fresh));
    EXPECT_EQ(nobody.status, 1) << nobody.Text();
    EXPECT_TRUE(nobody.Has("no role no_such_station")) << nobody.Text();
    EXPECT_EQ(Tool({"pg-init", "--grant"}, SuiteServer()->Uri(fresh)).status, 2);
    EXPECT_EQ(Tool({"pg-init", "--grant", "station2", "x"}, SuiteServer()->Uri(fresh)).status, 2);
}

// pg_dump and pg_restore of a database in use: the restored one serves its cameras as the
// original did, and hands out nothing twice.
TEST_F(PoolToolAdmin, ABackupRestoresIntoAFreshDatabase)
{
    // 30 TUTK and 10 MAC identities make 40 rows; 10 TUTK hand-outs and 1 MAC hand-out make 11
    // records, which the other server is checked against further down.
    ASSERT_EQ(Tool({"pg-init"}).status, 0);
    FillPool(db_, kTutk, "BK", 30);
    FillPool(db_, 4607, "MAC=0a0b", 10);
    std::vector<std::string> cameras;
    for (int i = 0; i < 10; ++i) {
        cameras.push_back("BK-CAM-" + std::to_string(i));
    }
    const std::vector<std::string> given = HandOut(SuiteServer()->Uri(db_), kTutk, cameras);
    const std::vector<std::string> givenMac = HandOut(SuiteServer()->Uri(db_), 4607, {"BK-CAM-0"});
    const std::string handOuts = HandOuts();

    const std::string dump = docs_ / "pool.dump";
    // PgClient gives the client program's command line, and the arguments are appended to it.
    // Without a server it is the suite's server; psql below is given another one.
    std::vector<std::string> pgDump = PgClient("pg_dump");
    pgDump.insert(pgDump.end(), {"-Fc", "-f", dump, "-d", db_});
    const ProgramRun dumped = RunProgram(pgDump, {});
    ASSERT_EQ(dumped.status, 0) << dumped.Text();
    // A dump or restore that prints nothing has raised no warning either.
    EXPECT_TRUE(dumped.lines.empty()) << dumped.Text();

    const std::string restored = NewDatabase("restored");
    std::vector<std::string> pgRestore = PgClient("pg_restore");
    pgRestore.insert(pgRestore.end(), {"-d", restored, dump});
    const ProgramRun back = RunProgram(pgRestore, {});
    ASSERT_EQ(back.status, 0) << back.Text();
    EXPECT_TRUE(back.lines.empty()) << back.Text();

    // Run on three databases, each restored from the same dump, so the counts are the same every
    // time. The available count comes to 20: 30 filled, minus 10 handed out, minus 1 for BK-NEW-1,
    // plus 1 for BKNEW. The lowercased copy of given[0] is not stored, so stored is 1.
    const auto checkServes = [&](const std::string& uri, const std::string& database, const PgServer* server) {
        EXPECT_EQ(SqlCount(database, "SELECT count(*) FROM benchmate_identity", server), 40);
        EXPECT_EQ(IdentityKeysTwice(database, server), 0);
        std::vector<PgHandOutResult::Status> statuses;
        const std::vector<std::string> again = HandOut(uri, kTutk, {"BK-CAM-3", "BK-NEW-1"}, &statuses);
        ASSERT_EQ(again.size(), 2u);
        EXPECT_EQ(statuses[0], PgHandOutResult::Status::Known);
        EXPECT_EQ(again[0], given[3]);
        EXPECT_EQ(statuses[1], PgHandOutResult::Status::HandedOut);
        EXPECT_EQ(std::set<std::string>(given.begin(), given.end()).count(again[1]), 0u) << again[1];
        EXPECT_EQ(HandOut(uri, 4607, {"BK-CAM-0"}), givenMac);
        // The restored key function still compares as before: an import of a handed-out
        // identity in another case is left out.
        StoreStation station(uri, "line-8");
        ASSERT_TRUE(station.Up());
        int64_t stored = -1;
        std::string lower = given[0];
        for (char& c : lower) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        EXPECT_EQ(station.store.Import(kTutk, {{lower, "d"}, {"BKNEW", "d"}}, nullptr, stored),
                  PgPoolStore::Outcome::Ok);
        EXPECT_EQ(stored, 1);
        int64_t available = -1;
        EXPECT_EQ(station.store.AvailableCount(kTutk, available), PgPoolStore::Outcome::Ok);
        EXPECT_EQ(available, 30 - 10 - 1 + 1);
    };
    // The restored database holds the same hand-outs as the original, row for row.
    EXPECT_EQ(HandOuts(restored), handOuts);
    checkServes(SuiteServer()->Uri(restored), restored, nullptr);

    // As the README restores: into a database of an owner that is no superuser, the objects
    // made its own, then pg-init gives the station's login its rights again.
    EnsureRole("pool_owner");
    EnsureRole("station3");
    // The database is made with CREATE DATABASE and not NewDatabase, so the counter gives a new
    // name each time the test runs in the same process, and an earlier copy does not make the
    // CREATE fail.
    static int copies = 0;
    const std::string owned = "ownedcopy" + std::to_string(++copies);
    Sql("CREATE DATABASE " + owned + " OWNER pool_owner", "postgres");
    pgRestore = PgClient("pg_restore");
    // --no-owner with --role=pool_owner makes every restored object pool_owner's, not the dump's
    // owner's.
    pgRestore.insert(pgRestore.end(), {"-d", owned, "--no-owner", "--role=pool_owner", dump});
    const ProgramRun asOwner = RunProgram(pgRestore, {});
    ASSERT_EQ(asOwner.status, 0) << asOwner.Text();
    EXPECT_TRUE(asOwner.lines.empty()) << asOwner.Text();
    // Run as the owner. pg-init finds the schema already at kVersion, only grants station3, and
    // the check then serves through station3's login.
    const ProgramRun grant = Tool({"pg-init", "--grant", "station3"}, UriAs(owned, "pool_owner"));
    EXPECT_EQ(grant.status, 0) << grant.Text();
    EXPECT_TRUE(grant.Has(GbkToUtf8("数据表已是版本" + std::to_string(PgSchema::kVersion)))) << grant.Text();
    EXPECT_EQ(HandOuts(owned), handOuts);
    checkServes(UriAs(owned, "station3"), owned, nullptr);

    // pg_dumpall of the server (this database only) into a fresh server, through psql.
    PgServer other;
    std::string error;
    ASSERT_TRUE(other.Start(&error)) << error;
    std::vector<std::string> dumpAll = PgClient("pg_dumpall");
    dumpAll.insert(dumpAll.end(), {"-f", docs_ / "all.sql"});
    // Every database of the suite server except the system ones and db_ is excluded, so only this
    // database is dumped, together with the roles. The names are split on spaces.
    const std::string others = Sql("SELECT string_agg(datname, ' ') FROM pg_database WHERE datname NOT IN "
                                   "('postgres', 'template0', 'template1', '" +
                                       db_ + "')",
                                   "postgres");
    std::istringstream names(others);
    for (std::string name; names >> name;) {
        dumpAll.push_back("--exclude-database=" + name);
    }
    const ProgramRun all = RunProgram(dumpAll, {});
    ASSERT_EQ(all.status, 0) << all.Text();
    std::vector<std::string> psql = PgClient("psql", &other);
    psql.insert(psql.end(), {"-X", "-q", "-o", "/dev/null", "-d", "postgres", "-f", docs_ / "all.sql"});
    // client_min_messages=warning and -o /dev/null leave only warnings and errors in the output;
    // each one must be about a role that already exists on the new server.
    const ProgramRun loaded = RunProgram(psql, {"PGOPTIONS=-c client_min_messages=warning"});
    ASSERT_EQ(loaded.status, 0) << loaded.Text();
    for (const std::string& line : loaded.lines) {
        // The dump creates the roles; the server's own exists already.
        EXPECT_NE(line.find("already exists"), std::string::npos) << line;
    }
    const std::string uri = other.Uri(db_);
    // Eleven records: ten TUTK hand-outs and one MAC hand-out.
    EXPECT_EQ(other.Sql("SELECT count(*) FROM benchmate_history", db_), "11");
    checkServes(uri, db_, &other);
}

// pg-import-local does not race a station that writes its local files: it waits a moment
// for the lock of the type's pool and history, then refuses and moves nothing of that type.
TEST_F(PoolToolAdmin, ImportLocalRefusesWhileTheLocalFilesAreWritten)
{
    ASSERT_EQ(Tool({"pg-init"}).status, 0);
    // Three IDs are imported into the local files (empty URL) and one record is written into the
    // local history, so a move that does happen has a known count of rows.
    WriteFileBytes(docs_ / "ids.txt", "L1\nL2\nL3\n");
    ASSERT_EQ(Tool({"import", "3", docs_ / "ids.txt"}, "").status, 0);
    CMyDataInfP2p files(docs_.Site());
    const std::string history = files.GetHistoryDbPath(kTutk);
    files.CheckHistoryDB(history);
    const std::string records = "INSERT INTO history (P2PID, SerialNo, UUID, DeviceType, P2PDATA, ImportTime, "
                                "AllocTime) VALUES ('H1', 'SN-H1', '', '', 'd', '', '')";
    // ExcSQL reports one row inserted.
    ASSERT_EQ(files.ExcSQL(history, records), 1);
    // The available file and the history file are each held in turn by a writer with BEGIN
    // IMMEDIATE. Each time the tool must wait at least 4 s, exit with status 1, and move no type 3
    // identity.
    for (const std::string& busy : {files.GetAvailableDbPath(kTutk), history}) {
        DbConnection writer;
        ASSERT_EQ(writer.Open(busy), SQLITE_OK);
        ASSERT_EQ(writer.Exec("BEGIN IMMEDIATE"), SQLITE_OK);
        const auto start = std::chrono::steady_clock::now();
        const ProgramRun refused = Tool({"pg-import-local"});
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << busy << ": not waited for";
        EXPECT_EQ(refused.status, 1) << busy << "\n" << refused.Text();
        EXPECT_TRUE(refused.Has("stop them and run again")) << refused.Text();
        EXPECT_EQ(Sql("SELECT count(*) FROM benchmate_identity WHERE id_type = 3"), "0") << busy;
    }
    // The writer closes at the end of each pass, so this run finds no lock and moves the 3 pool
    // IDs and the 1 record.
    const ProgramRun moved = Tool({"pg-import-local"});
    EXPECT_EQ(moved.status, 0) << moved.Text();
    EXPECT_EQ(Sql("SELECT count(*) FROM benchmate_pool WHERE id_type = 3"), "3");
    EXPECT_EQ(Sql("SELECT count(*) FROM benchmate_history WHERE id_type = 3"), "1");
}

} // namespace

// Restored from a backup older than some hand-outs: the daemon's debug log names them, the
// check lists the ones the pool holds again, and --keep-out takes them out for good.
TEST_F(PoolToolAdmin, HandOutsAfterTheBackupAreFoundInTheLogsAndKeptOut)
{
    ASSERT_EQ(Tool({"pg-init"}).status, 0);
    // Eight TUYA IDs. RS-CAM-1 gets one before the dump, RS-CAM-2 and RS-CAM-3 after it, so the
    // restored pool holds 7, including the two handed out after the backup.
    FillPool(db_, kTuya, "RS", 8);
    const std::string daemonDocs = docs_ / "idd";
    DaemonRun daemon;
    ASSERT_TRUE(daemon.Start(SuiteServer()->Uri(db_), "line-5", daemonDocs)) << daemon.Output();
    const std::string before = AskOnce(daemon.Port(), "RS-CAM-1");
    ASSERT_FALSE(before.empty());

    const std::string dump = docs_ / "older.dump";
    std::vector<std::string> pgDump = PgClient("pg_dump");
    pgDump.insert(pgDump.end(), {"-Fc", "-f", dump, "-d", db_});
    ASSERT_EQ(RunProgram(pgDump, {}).status, 0);
    const std::string after2 = AskOnce(daemon.Port(), "RS-CAM-2");
    const std::string after3 = AskOnce(daemon.Port(), "RS-CAM-3");
    ASSERT_FALSE(after2.empty());
    ASSERT_FALSE(after3.empty());
    daemon.Stop();

    const std::string restored = NewDatabase("older");
    std::vector<std::string> pgRestore = PgClient("pg_restore");
    pgRestore.insert(pgRestore.end(), {"-d", restored, dump});
    ASSERT_EQ(RunProgram(pgRestore, {}).status, 0);
    const std::string uri = SuiteServer()->Uri(restored);
    // The daemon's debug log in its documents folder, which pg-restore-check reads for the
    // hand-outs.
    const std::string log = daemonDocs + "/crv/debuglog.txt";

    // The check only lists: both later hand-outs are shown as in_pool, RS-CAM-1 is not, and the
    // pool keeps its 7.
    const ProgramRun listed = Tool({"pg-restore-check", log}, uri);
    EXPECT_EQ(listed.status, 0) << listed.Text();
    EXPECT_TRUE(listed.Has("TUYA\t" + after2 + "\tRS-CAM-2\tin_pool")) << listed.Text();
    EXPECT_TRUE(listed.Has("TUYA\t" + after3 + "\tRS-CAM-3\tin_pool")) << listed.Text();
    EXPECT_FALSE(listed.Has("RS-CAM-1")) << "recorded before the backup: " << listed.Text();
    EXPECT_EQ(SqlCount(restored, "SELECT count(*) FROM benchmate_pool"), 7) << "listing changes nothing";

    // --keep-out moves the two into set_aside with the reason after_restore, which leaves 5 in the
    // pool.
    const ProgramRun kept = Tool({"pg-restore-check", "--keep-out", log}, uri);
    EXPECT_EQ(kept.status, 0) << kept.Text();
    EXPECT_EQ(SqlCount(restored, "SELECT count(*) FROM benchmate_pool"), 5);
    EXPECT_EQ(SqlCount(restored, "SELECT count(*) FROM benchmate_set_aside WHERE reason = 'after_restore'"), 2);
    // New cameras never get them; the next check finds nothing in the pool.
    const std::vector<std::string> fresh = HandOut(uri, kTuya, {"RS-NEW-1", "RS-NEW-2", "RS-NEW-3"});
    for (const std::string& id : fresh) {
        EXPECT_NE(id, after2);
        EXPECT_NE(id, after3);
    }
    const ProgramRun again = Tool({"pg-restore-check", log}, uri);
    EXPECT_FALSE(again.Has("in_pool")) << again.Text();
    // No log argument is a usage error (status 2); a log that does not exist fails with status 1.
    EXPECT_EQ(Tool({"pg-restore-check"}, uri).status, 2);
    EXPECT_EQ(Tool({"pg-restore-check", docs_ / "missing.txt"}, uri).status, 1);
}
