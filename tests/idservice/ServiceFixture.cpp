/*
 * gtest fixture helpers for service tests. Each test gets a fresh temporary site with its database
 * folder. ExecOnFile gives raw SQLite access to pool and history files. Settle and Exchange run
 * the test thread's queued poster until the service has answered every request, so assertions see
 * the final pool state.
 */
#include "tests/idservice/ServiceFixture.h"

#include "app/TextCodec.h"
#include "storage/SqlText.h"

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <thread>

void ServiceFixture::SetUp()
{
    dir_ = std::make_unique<TempSite>();
    std::filesystem::create_directories(dir_->DbFolder());
}

void ServiceFixture::TearDown()
{
    // Runs any work still queued on the poster before the site is released, so none is left
    // behind.
    poster_.Drain();
    dir_.reset();
}

int ServiceFixture::ExecOnFile(const std::string& path, const std::string& sql)
{
    sqlite3* db = nullptr;
    // Both the path and the SQL are converted from GBK to UTF-8, the encoding SQLite's open and
    // exec calls take.
    int rc = sqlite3_open(GbkToUtf8(path).c_str(), &db);
    if (rc == SQLITE_OK) {
        rc = sqlite3_exec(db, GbkToUtf8(sql).c_str(), nullptr, nullptr, nullptr);
    }
    // Closing runs even when the open failed, since sqlite3_open can hand back a handle on error.
    sqlite3_close(db);
    return rc;
}

void ServiceFixture::KeepInPool(int type, const std::string& p2pid, bool keep) const
{
    const std::string pool = CMyDataInfP2p(Site()).GetAvailableDbPath(type);
    // The trigger aborts every DELETE of that P2PID from the 可用 table, so each removal fails.
    // Dropping the trigger by its fixed name undoes it.
    ASSERT_EQ(ExecOnFile(pool, keep ? "CREATE TRIGGER keep_entry BEFORE DELETE ON 可用 WHEN old.P2PID = " +
                                          QuoteSqlText(p2pid) + " BEGIN SELECT RAISE(ABORT, 'kept'); END;"
                                    : "DROP TRIGGER keep_entry"),
              SQLITE_OK);
}

void ServiceFixture::Settle(CIdApplyService& service, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    poster_.Drain();
    // Loops while answers are pending or posted work waits, sleeping 1 ms and draining each pass.
    // The deadline ends the wait even if the service never settles.
    while ((service.AnswersPending() || poster_.Pending() > 0) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        poster_.Drain();
    }
}

std::vector<TestCamera::Datagram> ServiceFixture::Exchange(CIdApplyService& service, TestCamera& camera,
                                                           const std::vector<std::string>& requests, size_t expect,
                                                           int timeoutMs)
{
    for (const std::string& r : requests) {
        camera.Send(service.Port(), r);
    }
    auto got = camera.Receive(expect, timeoutMs, [this] { poster_.Drain(); });
    Settle(service);
    // Anything else already on its way shows up too.
    auto more = camera.Receive(1, 30, [this] { poster_.Drain(); });
    got.insert(got.end(), more.begin(), more.end());
    return got;
}
