// benchmate-pool's shared-pool commands, run as a program against the suite's server: pg-init
// creates and upgrades the tables, pg-import-local moves a station's local files in.
#include "app/TextCodec.h"
#include "storage/CMyDataInfP2p.h"
#include "storage/pg/PgConnection.h"
#include "storage/pg/PgSchema.h"
#include "tests/sharedpool/SharedPoolSuite.h"
#include "tests/support/TempDir.h"
#include "tests/support/TempSite.h"
#include "tools/support/PgServer.h"

#include <gtest/gtest.h>

namespace {

constexpr int kTutk = 3;
constexpr int kTuya = 5;

class PgPoolTool : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (SuiteServer() == nullptr) {
            GTEST_SKIP() << "PostgreSQL 15 server binaries missing: " << PgServer::Missing();
        }
        db_ = NewDatabase("tool");
    }

    ProgramRun Tool(std::vector<std::string> args, const std::string& url)
    {
        return RunPoolTool(std::move(args), docs_.Path(), url);
    }
    ProgramRun Tool(std::vector<std::string> args) { return Tool(std::move(args), SuiteServer()->Uri(db_)); }

    std::string Sql(const std::string& sql)
    {
        bool ok = false;
        std::string out = SuiteServer()->Sql(sql, db_, &ok);
        EXPECT_TRUE(ok) << sql;
        return out;
    }

    // Local files as a station leaves them.
    void LocalPool(int type, const std::vector<std::string>& ids)
    {
        CMyDataInfP2p storage(docs_.Site());
        storage.CheckAvailableDB(storage.GetAvailableDbPath(type));
        std::vector<ImportEntry> entries;
        for (const std::string& id : ids) {
            entries.push_back({id, "d" + id});
        }
        ASSERT_EQ(storage.ImportAvailableToDb(type, entries), static_cast<int>(ids.size()));
    }
    void LocalRecord(int type, const std::string& p2pid, const std::string& serial)
    {
        CMyDataInfP2p storage(docs_.Site());
        storage.CheckHistoryDB(storage.GetHistoryDbPath(type));
        P2pHistoryInfo record{};
        SetField(record.P2PID, p2pid.c_str());
        SetField(record.P2PDATA, ("d" + p2pid).c_str());
        SetField(record.SerialNo, serial.c_str());
        SetField(record.UUID, ("U-" + serial).c_str());
        SetField(record.DeviceType, "IPC");
        record.Type = type;
        record.ImportTime = 1700000000;
        ASSERT_EQ(storage.InsertHistoryToDb(type, record), 1);
    }

    TempSite docs_;
    std::string db_;
};

TEST_F(PgPoolTool, PgInitCreatesUpgradesAndRefuses)
{
    const std::string where = PgConnection::Describe(SuiteServer()->Uri(db_));
    ProgramRun first = Tool({"pg-init"});
    EXPECT_EQ(first.status, 0) << first.Text();
    EXPECT_TRUE(first.Has(GbkToUtf8("共享号池" + where + "：已建立数据表，版本" + std::to_string(PgSchema::kVersion))))
        << first.Text();
    ProgramRun again = Tool({"pg-init"});
    EXPECT_EQ(again.status, 0);
    EXPECT_TRUE(again.Has(GbkToUtf8("：数据表已是版本" + std::to_string(PgSchema::kVersion)))) << again.Text();

    // An older version is brought up to date with its rows.
    const std::string old = NewDatabase("toolv1");
    {
        std::string error;
        auto conn = PgConnection::Open(SuiteServer()->Uri(old), &error);
        ASSERT_NE(conn, nullptr) << error;
        int found = 0;
        ASSERT_EQ(PgSchema::Init(*conn, &found, &error, 1), PgSchema::Outcome::Created) << error;
    }
    ProgramRun upgrade = Tool({"pg-init"}, SuiteServer()->Uri(old));
    EXPECT_EQ(upgrade.status, 0) << upgrade.Text();
    EXPECT_TRUE(upgrade.Has(GbkToUtf8("数据表已从版本1升级到版本" + std::to_string(PgSchema::kVersion))))
        << upgrade.Text();

    // A newer program's tables are left alone.
    Sql("UPDATE benchmate_schema SET version = 99");
    ProgramRun newer = Tool({"pg-init"});
    EXPECT_EQ(newer.status, 1);
    EXPECT_TRUE(newer.Has("version 99")) << newer.Text();
    EXPECT_EQ(Sql("SELECT version FROM benchmate_schema"), "99");

    // No setting, a stray argument, a server that is not there, a password in the URI.
    EXPECT_EQ(Tool({"pg-init"}, "").status, 1);
    EXPECT_EQ(Tool({"pg-init", "now"}).status, 2);
    ProgramRun away = Tool({"pg-init"}, "postgresql:///x?host=" + docs_.Path() + "&port=1");
    EXPECT_EQ(away.status, 1);
    EXPECT_TRUE(away.Has("cannot connect to")) << away.Text();
    ProgramRun secret = Tool({"pg-init"}, "postgresql://u:s3cret@" + std::string("localhost/x"));
    EXPECT_EQ(secret.status, 1);
    EXPECT_TRUE(secret.Has("password file")) << secret.Text();
    EXPECT_FALSE(secret.Has("s3cret")) << secret.Text();
    EXPECT_EQ(docs_.Log().Text().find("s3cret"), std::string::npos);
}

TEST_F(PgPoolTool, PgImportLocalMovesPoolsAndHistoriesInOnce)
{
    ProgramRun noTables = Tool({"pg-import-local"});
    EXPECT_EQ(noTables.status, 1);
    EXPECT_TRUE(noTables.Has("pg-init")) << noTables.Text();
    ASSERT_EQ(Tool({"pg-init"}).status, 0);

    // Another station was moved in before: it handed out SHARED-1 to SN-B and holds POOLED.
    Sql("INSERT INTO benchmate_history (id_type, serial_no, p2pid, p2pdata, import_time, station) VALUES "
        "(3, 'SN-B', 'SHARED-1', 'd', now(), 'line-1');"
        "INSERT INTO benchmate_pool (id_type, p2pid, p2pdata) VALUES (3, 'POOLED', 'd'), (3, 'ALSO-LOCAL', 'd')");
    // This station: a camera with two identities (the first is the one it answers with), an
    // identity the other station gave another camera, a record of an entry still in the
    // shared pool, and a pool that partly overlaps.
    LocalRecord(kTutk, "T-1", "SN-1");
    LocalRecord(kTutk, "T-2", "SN-1");
    LocalRecord(kTutk, "shared-1", "SN-2");
    LocalRecord(kTutk, "POOLED", "SN-3");
    LocalPool(kTutk, {"T-3", "also-local", "T-4", "SHARED-1"});
    LocalPool(kTuya, {"Y-1:k"});

    ProgramRun first = Tool({"pg-import-local"});
    EXPECT_EQ(first.status, 0) << first.Text();
    EXPECT_TRUE(first.Has(GbkToUtf8("TUTK P2P：分配记录4条，写入2条（其中1条取自共享号池），已有0条，另存2条；"
                                    "号池4条，写入2条，共享号池已有1条，已分配1条")))
        << first.Text();
    EXPECT_TRUE(first.Has(GbkToUtf8("另存：TUTK P2P T-2 序列号SN-1：该设备在共享号池的分配记录中已有其他ID")))
        << first.Text();
    EXPECT_TRUE(first.Has(GbkToUtf8("另存：TUTK P2P shared-1 序列号SN-2：该ID在共享号池的分配记录中已分配给其他设备")))
        << first.Text();
    EXPECT_TRUE(first.Has(GbkToUtf8("共2条分配记录与共享号池冲突"))) << first.Text();

    const std::string history = "SELECT string_agg(encode(p2pid, 'escape') || '>' || encode(serial_no, 'escape') || "
                                "'@' || station, ',' ORDER BY record_id) FROM benchmate_history";
    const std::string pool =
        "SELECT string_agg(id_type || ':' || encode(p2pid, 'escape'), ',' ORDER BY import_index) FROM benchmate_pool";
    const std::string aside = "SELECT string_agg(encode(p2pid, 'escape') || '>' || encode(serial_no, 'escape') || "
                              "' ' || reason, ',' ORDER BY p2pid) FROM benchmate_set_aside";
    EXPECT_EQ(Sql(history), "SHARED-1>SN-B@line-1,T-1>SN-1@line-7,POOLED>SN-3@line-7");
    EXPECT_EQ(Sql(pool), "3:ALSO-LOCAL,3:T-3,3:T-4,5:Y-1:k");
    EXPECT_EQ(Sql(aside), "T-2>SN-1 camera_taken,shared-1>SN-2 identity_taken");
    EXPECT_EQ(Sql("SELECT encode(uuid, 'escape') || ' ' || encode(device_type, 'escape') || ' ' || "
                  "extract(epoch FROM import_time)::bigint FROM benchmate_history WHERE serial_no = 'SN-1'"),
              "U-SN-1 IPC 1700000000");

    // Again: everything is reported as there, nothing doubled.
    ProgramRun second = Tool({"pg-import-local", "--documents", docs_.Path()});
    EXPECT_EQ(second.status, 0) << second.Text();
    EXPECT_TRUE(second.Has(GbkToUtf8("TUTK P2P：分配记录4条，写入0条（其中0条取自共享号池），已有2条，另存2条；"
                                     "号池4条，写入0条，共享号池已有3条，已分配1条")))
        << second.Text();
    EXPECT_EQ(Sql(history), "SHARED-1>SN-B@line-1,T-1>SN-1@line-7,POOLED>SN-3@line-7");
    EXPECT_EQ(Sql(pool), "3:ALSO-LOCAL,3:T-3,3:T-4,5:Y-1:k");
    EXPECT_EQ(Sql("SELECT count(*) FROM benchmate_set_aside"), "2");
    // The local files are read, not changed.
    CMyDataInfP2p storage(docs_.Site());
    EXPECT_EQ(storage.GetAvailableNum(kTutk), 4);
}

// import, count, search and clear go to the shared pool when it is set, with the same texts,
// and never to the local files.
TEST_F(PgPoolTool, TheOrdinaryCommandsWorkOnTheSharedPool)
{
    ASSERT_EQ(Tool({"pg-init"}).status, 0);
    WriteFileBytes(docs_ / "tutk.txt", "DeviceName\r\nA1\r\nA2\r\n");
    ProgramRun first = Tool({"import", "TUTK", docs_ / "tutk.txt"});
    EXPECT_EQ(first.status, 0) << first.Text();
    EXPECT_TRUE(first.Has(GbkToUtf8("TUTK P2P导入成功。用时"))) << first.Text();
    EXPECT_EQ(Sql("SELECT string_agg(encode(p2pid, 'escape') || '=' || encode(p2pdata, 'escape'), ',' "
                  "ORDER BY import_index) FROM benchmate_pool"),
              "A1=4131,A2=4132");
    // The duplicate check sees the shared pool and history, ASCII case ignored.
    Sql("INSERT INTO benchmate_history (id_type, serial_no, p2pid, p2pdata, import_time, station) "
        "VALUES (3, 'SN-9', 'A3', 'd', now(), 'line-1')");
    WriteFileBytes(docs_ / "tutk.txt", "a1\r\nA3\r\nA4\r\n");
    EXPECT_EQ(Tool({"import", "3", docs_ / "tutk.txt"}).status, 3);
    ProgramRun skipped = Tool({"import", "3", docs_ / "tutk.txt", "--existing", "skip"});
    EXPECT_EQ(skipped.status, 0) << skipped.Text();
    EXPECT_TRUE(skipped.Has(GbkToUtf8("写入1条，跳过2条"))) << skipped.Text();
    ProgramRun count = Tool({"count", "TUTK"});
    EXPECT_TRUE(count.Has(GbkToUtf8("3\tTUTK\tTUTK P2P\t3"))) << count.Text();
    ProgramRun search = Tool({"search", "3", "sn-"});
    EXPECT_EQ(search.status, 0);
    EXPECT_TRUE(search.Has("A3\tSN-9\t\t\t")) << search.Text();
    ProgramRun clear = Tool({"clear", "3"});
    EXPECT_EQ(clear.status, 0) << clear.Text();
    EXPECT_EQ(Sql("SELECT count(*) FROM benchmate_pool"), "0");
    CMyDataInfP2p storage(docs_.Site());
    EXPECT_EQ(storage.GetAvailableNum(kTutk), 0) << "nothing went to the local files";

    // A pool that cannot be reached fails the command; it never falls back to the files.
    ProgramRun away = Tool({"count"}, "postgresql:///x?host=" + docs_.Path() + "&port=1");
    EXPECT_EQ(away.status, 1);
    EXPECT_TRUE(away.Has("cannot be reached")) << away.Text();
}

} // namespace
