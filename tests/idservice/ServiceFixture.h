#pragma once

#include "idservice/CIdApplyService.h"
#include "storage/CMyDataInfP2p.h"
#include "tests/idservice/TestCamera.h"
#include "tests/idservice/TestPools.h"
#include "tests/support/ManualScheduler.h"
#include "tests/support/TempSite.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// A documents folder of its own with the log kept, pools filled through the storage layer as
// the imports fill them, and cameras on loopback whose requests the service answers when the
// test drains the poster (the test thread is the services' UI thread).
class ServiceFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The services' site: the database folder of the documents folder, and the kept log.
    const StorageSite& Site() const { return dir_->Site(); }

    void Import(int type, const std::vector<std::string>& ids) const
    {
        ASSERT_EQ(ImportIds(Site(), type, ids), static_cast<int>(ids.size()));
    }
    void AddHistory(int type, const std::string& p2pid, const std::string& serial) const
    {
        ASSERT_EQ(::AddHistory(Site(), type, p2pid, serial), 1);
    }
    int PoolCount(int type) const { return ::PoolCount(Site(), type); }
    int HistoryCount(int type) const { return ::HistoryCount(Site(), type); }

    // A plain connection's SQL on a type's pool or history file; SQLite's result code.
    static int ExecOnFile(const std::string& path, const std::string& sql);
    // Makes the pool file refuse to let the entry go (a trigger, as in a damaged or foreign
    // file): every removal of it fails until `keep` is false again.
    void KeepInPool(int type, const std::string& p2pid, bool keep) const;

    // Runs the UI thread's work (this thread's) until the service has decided every request
    // handed over: the storage worker's answers come back later than the hand-over.
    void Settle(CIdApplyService& service, int timeoutMs = 10000);
    // Sends the requests in order and collects `expect` datagrams; the service handles them on
    // this thread, and has decided them all when it returns. Requests that get no answer are
    // proven silent by a last one that does.
    std::vector<TestCamera::Datagram> Exchange(CIdApplyService& service, TestCamera& camera,
                                               const std::vector<std::string>& requests, size_t expect,
                                               int timeoutMs = 3000);
    // Datagrams a served request brings back: the unicast answer and, where the broadcast
    // loops back here, its copy.
    static size_t PerAnswer() { return TestCamera::BroadcastLoopsBack() ? 2 : 1; }

    // The log so far, a line each.
    std::string DebugLogText() const { return dir_->Log().Text(); }

    std::unique_ptr<TempSite> dir_;
    QueuePoster poster_;
};
