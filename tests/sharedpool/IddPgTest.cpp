// Several benchmate-idd on one shared pool, loaded by idapply as cameras would: the rules are
// checked by SQL afterwards, also after a daemon is killed in the middle of its batches and
// after the database is shut down in the middle of the load and started again.
#include "storage/pg/PgConnection.h"
#include "storage/pg/PgSchema.h"
#include "tests/sharedpool/SharedPoolSuite.h"
#include "tests/support/TempDir.h"
#include "tools/support/PgServer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <random>
#include <thread>

namespace {

constexpr int kTuya = 5;

// The pane's lines, as benchmate-idd prints them (UTF-8).
const std::string kConnected =
    "\xe5\xb7\xb2\xe8\xbf\x9e\xe6\x8e\xa5\xe5\x85\xb1\xe4\xba\xab\xe5\x8f\xb7\xe6\xb1\xa0"; // 已连接共享号池
const std::string kLost = "\xe8\xbf\x9e\xe6\x8e\xa5\xe4\xb8\xad\xe6\x96\xad";               // 连接中断
const std::string kBack = "\xe5\xb7\xb2\xe6\x81\xa2\xe5\xa4\x8d\xe8\xbf\x9e\xe6\x8e\xa5";   // 已恢复连接

// "<letter><i>-" (GCC 12 warns falsely about "D" + std::to_string(i) + "-").
std::string Named(char letter, int i, const char* tail = "-")
{
    char text[32];
    snprintf(text, sizeof text, "%c%d%s", letter, i, tail);
    return text;
}

void InitSchema(const std::string& uri)
{
    std::string error;
    auto conn = PgConnection::Open(uri, &error);
    ASSERT_NE(conn, nullptr) << error;
    int found = 0;
    ASSERT_EQ(PgSchema::Init(*conn, &found, &error), PgSchema::Outcome::Created) << error;
}

class SharedDaemons : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        if (SuiteServer() == nullptr) {
            GTEST_SKIP() << "PostgreSQL 15 server binaries missing: " << PgServer::Missing();
        }
        db_ = NewDatabase("idd");
        InitSchema(SuiteServer()->Uri(db_));
    }

    // n daemons on the database, each with its documents folder and station name S<i>.
    void StartDaemons(int n)
    {
        for (int i = 0; i < n; ++i) {
            daemons_.push_back(std::make_unique<DaemonRun>());
            ASSERT_TRUE(
                daemons_.back()->Start(SuiteServer()->Uri(db_), Named('S', i, ""), docs_.Path() + Named('/', i, "")))
                << daemons_.back()->Output();
        }
    }

    TempDir docs_;
    std::string db_;
    std::vector<std::unique_ptr<DaemonRun>> daemons_;
};

// Each daemon gets a load of new cameras of its own, and two more loads ask two daemons for
// the same cameras at once; every camera then asks another daemon again.
TEST_P(SharedDaemons, AnswerLoadsTogetherWithoutSharingAnIdentity)
{
    const int n = GetParam();
    constexpr int kPool = 4000;
    constexpr int kCameras = 400;
    FillPool(db_, kTuya, "TUYA", kPool);
    StartDaemons(n);
    std::vector<std::future<LoadSummary>> loads;
    for (int i = 0; i < n; ++i) {
        loads.push_back(std::async(std::launch::async,
                                   [&, i] { return RunIdApplyLoad(daemons_[i]->Port(), kCameras, Named('D', i)); }));
    }
    // The same cameras at two stations at once: one identity each, whichever answers first.
    loads.push_back(
        std::async(std::launch::async, [&] { return RunIdApplyLoad(daemons_[0]->Port(), kCameras, "BOTH-"); }));
    loads.push_back(
        std::async(std::launch::async, [&] { return RunIdApplyLoad(daemons_[1]->Port(), kCameras, "BOTH-"); }));
    std::vector<LoadSummary> done;
    for (auto& l : loads) {
        done.push_back(l.get());
    }
    for (int i = 0; i < n; ++i) {
        const LoadSummary& s = done[static_cast<size_t>(i)];
        EXPECT_EQ(s.status, 0) << s.text;
        EXPECT_EQ(s.newHandOuts, kCameras) << s.text;
        EXPECT_EQ(SqlCount(db_, "SELECT count(*) FROM benchmate_history WHERE station = '" + Named('S', i, "") +
                                    "' AND encode(serial_no, 'escape') LIKE '" + Named('D', i, "-%'")),
                  kCameras)
            << "every identity handed out is recorded, by the station that handed it out";
    }
    for (size_t k = static_cast<size_t>(n); k < done.size(); ++k) {
        EXPECT_EQ(done[k].status, 0) << done[k].text;
        EXPECT_EQ(done[k].unanswered, 0) << done[k].text;
    }
    EXPECT_EQ(SqlCount(db_, "SELECT count(*) FROM benchmate_history WHERE encode(serial_no, 'escape') LIKE 'BOTH-%'"),
              kCameras);
    ExpectInvariants(db_, kTuya, kPool);

    // Asked at another station, a camera gets what it got.
    for (int i = 0; i < n; ++i) {
        char serial[32];
        snprintf(serial, sizeof serial, "D%d-%08d", i, 7 + i * 13);
        const std::string recorded = SuiteServer()->Sql(
            "SELECT encode(p2pid, 'escape') FROM benchmate_history WHERE serial_no = '" + std::string(serial) + "'",
            db_);
        ASSERT_FALSE(recorded.empty()) << serial;
        EXPECT_EQ(AskOnce(daemons_[static_cast<size_t>((i + 1) % n)]->Port(), serial), recorded) << serial;
    }
    const long before = SqlCount(db_, "SELECT count(*) FROM benchmate_history");
    const LoadSummary again = RunIdApplyLoad(daemons_[static_cast<size_t>(n - 1)]->Port(), kCameras, "D0-", 16, 0);
    EXPECT_EQ(again.status, 0) << again.text;
    EXPECT_EQ(SqlCount(db_, "SELECT count(*) FROM benchmate_history"), before) << "re-asks took new identities";
    ExpectInvariants(db_, kTuya, kPool);
}

INSTANTIATE_TEST_SUITE_P(Stations, SharedDaemons, ::testing::Values(2, 4));

// A daemon killed in the middle of its batches and started again, five times, while another
// goes on: a batch is one transaction, so a kill leaves each identity in the pool or the
// history, and a camera answered before a kill gets the same identity after it.
TEST_F(SharedDaemons, KilledInTheMiddleOfBatches)
{
    constexpr int kPool = 6000;
    FillPool(db_, kTuya, "TUYA", kPool);
    StartDaemons(2);
    std::mt19937 random(20261213);
    for (int round = 0; round < 5; ++round) {
        // Both daemons serve the same cameras; each load asks again for the earlier rounds'.
        const int cameras = 200 + 100 * round;
        auto killed = std::async(std::launch::async, [&] {
            return RunIdApplyLoad(daemons_[0]->Port(), cameras, "K-", 32, 20, "TUYA", 500);
        });
        auto other = std::async(std::launch::async, [&] {
            return RunIdApplyLoad(daemons_[1]->Port(), cameras, "K-", 32, 20, "TUYA", 500);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200 + random() % 800));
        daemons_[0]->Kill();
        const LoadSummary a = killed.get();
        const LoadSummary b = other.get();
        EXPECT_EQ(a.duplicates, 0) << a.text;
        EXPECT_EQ(a.changed, 0) << a.text;
        EXPECT_EQ(b.duplicates, 0) << b.text;
        EXPECT_EQ(b.changed, 0) << b.text;
        EXPECT_EQ(b.unanswered, 0) << b.text;
        ExpectInvariants(db_, kTuya, kPool);
        ASSERT_TRUE(daemons_[0]->Start(SuiteServer()->Uri(db_), "S0", docs_.Path() + "/0")) << daemons_[0]->Output();
    }
    // Every camera of every round, asked at the restarted daemon, gets what is recorded.
    const long recorded = SqlCount(db_, "SELECT count(*) FROM benchmate_history");
    const LoadSummary again = RunIdApplyLoad(daemons_[0]->Port(), 600, "K-", 32, 0);
    EXPECT_EQ(again.status, 0) << again.text;
    EXPECT_EQ(SqlCount(db_, "SELECT count(*) FROM benchmate_history"), recorded) << "a camera took a second identity";
    ExpectInvariants(db_, kTuya, kPool);
}

// The database shut down at once in the middle of a load and started again: the daemons say so
// once each, reconnect by themselves and hand out again; nothing handed out without its record.
TEST(SharedPoolOutage, ImmediateShutdownAndRestartInTheMiddleOfALoad)
{
    if (!PgServer::Missing().empty()) {
        GTEST_SKIP() << "PostgreSQL 15 server binaries missing: " << PgServer::Missing();
    }
    PgServer server;
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;
    ASSERT_TRUE(server.CreateDatabase("pool"));
    InitSchema(server.Uri("pool"));
    constexpr int kPool = 5000;
    FillPool("pool", kTuya, "TUYA", kPool, &server);
    TempDir docs;
    DaemonRun a;
    DaemonRun b;
    ASSERT_TRUE(a.Start(server.Uri("pool"), "A", docs.Path() + "/a")) << a.Output();
    ASSERT_TRUE(b.Start(server.Uri("pool"), "B", docs.Path() + "/b")) << b.Output();

    // Requests go unanswered for a while: the cameras ask again for up to 5 x 3 s.
    auto loadA = std::async(std::launch::async, [&] { return RunIdApplyLoad(a.Port(), 1500, "R-", 16, 10); });
    auto loadB = std::async(std::launch::async, [&] { return RunIdApplyLoad(b.Port(), 1500, "R-", 16, 10); });
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    server.Stop(true);
    EXPECT_TRUE(a.WaitFor(kLost, 1, 10000)) << a.Output();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(server.Start(&error)) << error;
    const LoadSummary ra = loadA.get();
    const LoadSummary rb = loadB.get();
    for (const LoadSummary* r : {&ra, &rb}) {
        EXPECT_EQ(r->duplicates, 0) << r->text;
        EXPECT_EQ(r->changed, 0) << r->text;
        EXPECT_EQ(r->unanswered, 0) << r->text;
    }
    for (DaemonRun* d : {&a, &b}) {
        EXPECT_TRUE(d->WaitFor(kBack, 1, 30000)) << d->Output();
        EXPECT_EQ(d->Count(kLost), 1) << "one line per outage\n" << d->Output();
        EXPECT_EQ(d->Count(kBack), 1) << d->Output();
        EXPECT_EQ(d->Count("\xe6\x9a\x82\xe4\xb8\x8d\xe5\x88\x86\xe9\x85\x8d!"), 0) // 暂不分配!
            << "no line per camera during the outage\n"
            << d->Output();
    }
    EXPECT_EQ(SqlCount("pool", "SELECT count(*) FROM benchmate_history WHERE encode(serial_no, 'escape') LIKE 'R-%'",
                       &server),
              1500);
    ExpectInvariants("pool", kTuya, kPool, &server);
    a.Stop();
    b.Stop();
}

} // namespace
