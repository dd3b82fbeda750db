#pragma once

#include "idservice/CIdApplyService.h"
#include "storage/CMyDataInfP2p.h"
#include "tests/idservice/TestCamera.h"
#include "tests/idservice/TestPools.h"
#include "tests/support/ManualScheduler.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// A documents folder of its own with the debug log running in it, pools filled through the
// storage layer as the imports fill them, and cameras on loopback whose requests the service
// answers when the test drains the poster (the test thread is the services' UI thread).
class ServiceFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    static void Import(int type, const std::vector<std::string>& ids)
    {
        ASSERT_EQ(ImportIds(type, ids), static_cast<int>(ids.size()));
    }
    static void AddHistory(int type, const std::string& p2pid, const std::string& serial)
    {
        ASSERT_EQ(::AddHistory(type, p2pid, serial), 1);
    }

    // A plain connection's SQL on a type's pool or history file; SQLite's result code.
    static int ExecOnFile(const std::string& path, const std::string& sql);
    // Makes the pool file refuse to let the entry go (a trigger, as in a damaged or foreign
    // file): every removal of it fails until `keep` is false again.
    static void KeepInPool(int type, const std::string& p2pid, bool keep);

    // Sends the requests in order and collects `expect` datagrams; the service handles them on
    // this thread. Requests that get no answer are proven silent by a last one that does.
    std::vector<TestCamera::Datagram> Exchange(CIdApplyService& service, TestCamera& camera,
                                               const std::vector<std::string>& requests, size_t expect,
                                               int timeoutMs = 3000);
    // Datagrams a served request brings back: the unicast answer and, where the broadcast
    // loops back here, its copy.
    static size_t PerAnswer() { return TestCamera::BroadcastLoopsBack() ? 2 : 1; }

    // The debug log so far (stops the writer; it is started again for the next test).
    std::string DebugLogText();

    std::unique_ptr<TempDir> dir_;
    QueuePoster poster_;
};
