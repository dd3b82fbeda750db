// The rules of every libpq session of the shared pool, against a real PostgreSQL server that
// this program starts: a read-only server is refused, the session's settings never come from
// the database's defaults.

#include "storage/StorageSite.h"
#include "storage/pg/PgConnection.h"
#include "storage/pg/PgIdStore.h"
#include "storage/pg/PgLink.h"
#include "storage/pg/PgSchema.h"
#include "tests/support/TempSite.h"
#include "tools/support/PgServer.h"
#include "tools/support/PgTestMain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace {

PgServer* g_server = nullptr;

bool WaitFor(const std::function<bool()>& done, int ms = 15000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class PgSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (g_server == nullptr) {
            GTEST_SKIP() << "PostgreSQL 15 server binaries missing: " << PgServer::Missing();
        }
        static int n = 0;
        db_ = "session" + std::to_string(++n);
        ASSERT_TRUE(g_server->CreateDatabase(db_));
    }

    std::string Uri() const { return g_server->Uri(db_); }
    // On the maintenance database, so that it works whatever this case's database refuses.
    std::string Sql(const std::string& sql, const std::string& database = "postgres") const
    {
        bool ok = false;
        std::string out = g_server->Sql(sql, database, &ok);
        EXPECT_TRUE(ok) << sql;
        return out;
    }
    void SetReadOnly(bool on) const
    {
        Sql("ALTER DATABASE " + db_ +
            (on ? " SET default_transaction_read_only = on" : " RESET default_transaction_read_only"));
    }

    std::string db_;
};

// Whatever target_session_attrs the URI asks for, a read-only database is refused with the
// same words; other failures keep libpq's own.
TEST_F(PgSessionTest, ReadOnlyServerIsRefusedWhateverTheUriAsks)
{
    const std::string writable = db_ + "_w";
    ASSERT_TRUE(g_server->CreateDatabase(writable));
    SetReadOnly(true);
    enum class Expect { Connects, ReadOnly, OtherFailure };
    const struct {
        std::string uri;
        Expect expect;
    } cases[] = {
        {Uri(), Expect::ReadOnly},
        {Uri() + "&target_session_attrs=any", Expect::ReadOnly},
        {Uri() + "&target_session_attrs=read-write", Expect::ReadOnly},
        {Uri() + "&target_session_attrs=primary", Expect::ReadOnly},
        {Uri() + "&target_session_attrs=prefer-standby", Expect::ReadOnly},
        {g_server->Uri(writable) + "&target_session_attrs=any", Expect::Connects},
        {g_server->Uri(db_ + "_missing"), Expect::OtherFailure},
    };
    for (const auto& c : cases) {
        std::string error;
        auto conn = PgConnection::Open(c.uri, &error);
        switch (c.expect) {
        case Expect::Connects:
            EXPECT_NE(conn, nullptr) << c.uri << ": " << error;
            break;
        case Expect::ReadOnly:
            EXPECT_EQ(conn, nullptr) << c.uri;
            EXPECT_EQ(error, PgConnection::kReadOnly) << c.uri;
            break;
        case Expect::OtherFailure:
            EXPECT_EQ(conn, nullptr) << c.uri;
            EXPECT_NE(error, PgConnection::kReadOnly) << c.uri;
            EXPECT_NE(error, "") << c.uri;
            break;
        }
    }
}

// A link to a read-only database tells "down" once, keeps retrying without telling it again,
// and comes up by itself once the database takes writes.
TEST_F(PgSessionTest, LinkWaitsOutReadOnlyServer)
{
    SetReadOnly(true);
    std::mutex m;
    int ups = 0;
    int downs = 0;
    std::string detail;
    PgLink link(Uri(), [&](bool up, const std::string& why) {
        std::lock_guard<std::mutex> lk(m);
        (up ? ups : downs)++;
        if (!up) {
            detail = why;
        }
    });
    auto counts = [&] {
        std::lock_guard<std::mutex> lk(m);
        return std::make_pair(ups, downs);
    };
    link.Start();
    EXPECT_FALSE(link.WaitFirstAttempt(PgConnection::kConnectTimeoutMs + 1000));
    // Past the first retries (after kFirstRetryMs, then twice that).
    std::this_thread::sleep_for(std::chrono::milliseconds(PgLink::kFirstRetryMs * 3 + 200));
    EXPECT_EQ(counts(), std::make_pair(0, 1));
    EXPECT_FALSE(link.IsUp());
    EXPECT_FALSE(link.Acquire());
    {
        std::lock_guard<std::mutex> lk(m);
        EXPECT_EQ(detail, PgConnection::kReadOnly);
    }

    SetReadOnly(false);
    EXPECT_TRUE(WaitFor([&] { return link.IsUp(); }, PgLink::kFirstRetryMs * 8 + PgConnection::kConnectTimeoutMs))
        << "no reconnect within the back-off";
    EXPECT_EQ(counts(), std::make_pair(1, 1));
    auto session = link.Acquire();
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->Exec("CREATE TABLE written (n int)").Ok()) << "the session takes writes";
}

// The session's rules hold even where the database's defaults say otherwise.
TEST_F(PgSessionTest, SessionRulesOverrideDatabaseDefaults)
{
    const struct {
        const char* setting;       // as ALTER DATABASE sets it
        const char* databaseValue; // its value there, as pg_settings shows it
        const char* shown;         // the setting a session of Open reads back
        std::string expected;
    } cases[] = {
        {"default_transaction_isolation", "repeatable read", "transaction_isolation", "read committed"},
        {"synchronous_commit", "off", "synchronous_commit", "on"},
        {"statement_timeout", "0", "statement_timeout", std::to_string(PgConnection::kStatementTimeoutMs)},
        {"idle_in_transaction_session_timeout", "0", "idle_in_transaction_session_timeout",
         std::to_string(PgConnection::kIdleInTransactionTimeoutMs)},
    };
    for (const auto& c : cases) {
        Sql("ALTER DATABASE " + db_ + " SET " + c.setting + " = '" + c.databaseValue + "'");
    }
    std::string error;
    auto conn = PgConnection::Open(Uri(), &error);
    ASSERT_NE(conn, nullptr) << error;
    PgTransaction tx(*conn);
    ASSERT_TRUE(tx.Begin().Ok());
    for (const auto& c : cases) {
        // A plain session (psql) does get the database's value: the case is not vacuous.
        EXPECT_EQ(Sql(std::string("SELECT setting FROM pg_settings WHERE name = '") + c.shown + "'", db_),
                  c.databaseValue)
            << c.setting;
        PgParams p;
        p.Text(c.shown);
        PgResult r = conn->Exec("SELECT setting FROM pg_settings WHERE name = $1", p);
        ASSERT_TRUE(r.Ok()) << r.Message();
        ASSERT_EQ(r.Rows(), 1) << c.shown;
        EXPECT_EQ(r.String(0, 0), c.expected) << c.setting;
    }
}

// A statement past the session's time-out is cancelled by the server, and the connection
// serves the next one.
TEST_F(PgSessionTest, StatementTimeOutCancelsAndConnectionGoesOn)
{
    std::string error;
    auto conn = PgConnection::Open(Uri(), &error);
    ASSERT_NE(conn, nullptr) << error;
    const int sleepMs = PgConnection::kStatementTimeoutMs + 3000;
    const auto start = std::chrono::steady_clock::now();
    PgResult slow = conn->Exec("SELECT pg_sleep(" + std::to_string(sleepMs / 1000.0) + ")");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(slow.Ok());
    EXPECT_EQ(slow.SqlState(), "57014") << slow.Message();
    EXPECT_LT(took, std::chrono::milliseconds(sleepMs));
    EXPECT_FALSE(conn->IsBroken());
    PgResult next = conn->Exec("SELECT 1");
    ASSERT_TRUE(next.Ok()) << next.Message();
    EXPECT_EQ(next.Int(0, 0), 1);
}

// A store on a connection without TLS says so in the debug log once, not at every reconnect.
TEST_F(PgSessionTest, PlainConnectionIsLoggedOncePerStore)
{
    {
        std::string error;
        auto conn = PgConnection::Open(Uri(), &error);
        ASSERT_NE(conn, nullptr) << error;
        EXPECT_FALSE(conn->Encrypted()) << "a unix socket carries no TLS";
        int found = 0;
        ASSERT_EQ(PgSchema::Init(*conn, &found, &error), PgSchema::Outcome::Created) << error;
    }
    auto log = std::make_shared<CapturingLogSink>();
    PgIdStore store(StorageSite{"/nonexistent", log, Uri(), "A"});
    // The store's link lines by number: 2 up, 3 not encrypted.
    auto lines = [&](int n) {
        const std::string head = "[PgIdStore::LinkChanged:" + std::to_string(n) + "] ";
        int k = 0;
        for (const std::string& l : log->Lines()) {
            k += l.rfind(head, 0) == 0 ? 1 : 0;
        }
        return k;
    };
    ASSERT_TRUE(WaitFor([&] { return lines(2) == 1; })) << log->Text();
    EXPECT_EQ(lines(3), 1) << log->Text();

    // The server ends the session; the next operation finds it gone and the link reconnects.
    Sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + db_ + "'");
    EXPECT_TRUE(WaitFor([&] {
        store.GetAvailableNum(5);
        return lines(2) == 2;
    })) << log->Text();
    EXPECT_EQ(lines(3), 1) << log->Text();
    const std::string text = log->Text();
    EXPECT_NE(text.find(std::string("[PgIdStore::LinkChanged:3] 共享号池") + store.SharedPoolName()), std::string::npos)
        << text;
    EXPECT_EQ(text.find("postgresql:"), std::string::npos) << "the URI is never logged";
}

} // namespace

int main(int argc, char** argv)
{
    return RunTestsWithPgServer(argc, argv, g_server);
}
