// The P2P service on a slow disk: tools/bench/SlowSync.c (linked into this program, preloaded
// into the daemon) makes each sync of the Tuya files wait. The UI thread must go on while a
// hand-out is synced, a camera asking again meanwhile must get the identity it is being
// given, and a daemon killed in the middle of a commit must have answered nothing that is not
// on disk, and lose or double nothing.
#include "app/ChildProcess.h"
#include "app/TextCodec.h"
#include "idservice/CP2pIdService.h"
#include "idservice/IdApplyProtocol.h"
#include "storage/CMyDataInfP2p.h"
#include "tests/idservice/ServiceFixture.h"

#include <sqlite3.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kTuya = 5;

double MsSince(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The shim's settings for this process, cleared at the end of the scope. Made before any
// thread of the test starts and gone after they have ended: the shim reads them at each sync.
class SlowSyncs {
public:
    SlowSyncs(int ms, const std::string& pathPart)
    {
        setenv("BM_SLOW_SYNC_MS", std::to_string(ms).c_str(), 1);
        setenv("BM_SLOW_SYNC_PATH", pathPart.c_str(), 1);
    }
    ~SlowSyncs()
    {
        unsetenv("BM_SLOW_SYNC_MS");
        unsetenv("BM_SLOW_SYNC_PATH");
    }
    SlowSyncs(const SlowSyncs&) = delete;
    SlowSyncs& operator=(const SlowSyncs&) = delete;
};

// What the Tuya files hold, read with a plain connection (which rolls back a commit that a
// kill left unfinished, as the next program to open the file would).
struct TuyaFiles {
    std::set<std::string> pool;
    std::multimap<std::string, std::string> idsOfSerial;
    std::multimap<std::string, std::string> serialsOfId;

    static std::vector<std::pair<std::string, std::string>> Rows(const std::string& path, const char* sql)
    {
        std::vector<std::pair<std::string, std::string>> rows;
        sqlite3* db = nullptr;
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_open(GbkToUtf8(path).c_str(), &db) == SQLITE_OK &&
            sqlite3_prepare_v2(db, GbkToUtf8(sql).c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
            while (sqlite3_step(stmt) == SQLITE_ROW) {
                auto text = [stmt](int i) {
                    const unsigned char* t = sqlite3_column_text(stmt, i);
                    return t != nullptr ? std::string(reinterpret_cast<const char*>(t)) : std::string();
                };
                rows.emplace_back(text(0), text(1));
            }
        }
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        return rows;
    }

    explicit TuyaFiles(const StorageSite& site)
    {
        CMyDataInfP2p storage(site);
        for (const auto& row : Rows(storage.GetAvailableDbPath(kTuya), "select P2PID, '' from 可用")) {
            pool.insert(row.first);
        }
        for (const auto& [id, serial] : Rows(storage.GetHistoryDbPath(kTuya), "select P2PID, SerialNo from history")) {
            idsOfSerial.emplace(serial, id);
            serialsOfId.emplace(id, serial);
        }
    }
    std::string IdOf(const std::string& serial) const
    {
        auto it = idsOfSerial.find(serial);
        return it != idsOfSerial.end() ? it->second : std::string();
    }
};

class SlowDiskTest : public ServiceFixture {
protected:
    // The imported identities, each in the pool or recorded once, none recorded twice and no
    // serial number recorded with two.
    void ExpectAccounted(const TuyaFiles& files, const std::vector<std::string>& imported)
    {
        for (const std::string& id : imported) {
            EXPECT_TRUE(files.pool.count(id) + files.serialsOfId.count(id) > 0) << id << " lost";
            EXPECT_LE(files.serialsOfId.count(id), 1u) << id << " recorded for two cameras";
        }
        for (const auto& entry : files.idsOfSerial) {
            EXPECT_EQ(files.idsOfSerial.count(entry.first), 1u) << entry.first << " recorded with two identities";
        }
    }

    // The identity a reply gives (the hex text of the ID), by the imported IDs.
    static std::string IdOfReply(const std::string& text, const std::vector<std::string>& imported)
    {
        IdApplyReply reply;
        if (ParseIdApplyReply(text.c_str(), reply) != 0) {
            return "(unreadable reply)";
        }
        for (const std::string& id : imported) {
            if (HexText(id) == reply.serialData) {
                return id;
            }
        }
        return "(unknown " + reply.serialData + ")";
    }

    std::vector<std::string> ImportNumbered(const std::string& prefix, int n)
    {
        std::vector<std::string> ids;
        for (int i = 1; i <= n; ++i) {
            ids.push_back(prefix + (i < 10 ? "0" : "") + std::to_string(i));
        }
        Import(kTuya, ids);
        return ids;
    }
};

// Before, the synced commit ran on the UI thread: with 200 ms a sync the event loop stood
// still for the eight syncs of each batch. Now the longest turn of the UI thread's work is
// far below one sync, while two batches of hand-outs are synced on the storage worker.
TEST_F(SlowDiskTest, TheUiThreadGoesOnWhileHandOutsAreSynced)
{
    const std::vector<std::string> ids = ImportNumbered("SLOW-ID-", 10);
    const SlowSyncs slow(200, dir_->DbFolder() + "/tuya_");
    CP2pIdService service(poster_, Site());
    service.InitStorage();
    ASSERT_EQ(service.StartService(0), 0);

    double longestTurn = 0;
    auto uiThread = [&] {
        const auto t = Clock::now();
        poster_.Drain();
        longestTurn = std::max(longestTurn, MsSince(t));
    };
    TestCamera camera;
    int sent = 0;
    auto ask = [&](int n) {
        for (int i = 0; i < n; ++i) {
            camera.Send(service.Port(), CameraRequest("TUYA", "SLOW-" + std::to_string(sent++)));
        }
    };
    ask(3);
    // A second wave while the first is being synced.
    auto got = camera.Receive(100, 300, uiThread);
    ask(3);
    auto rest = camera.Receive(6 * PerAnswer() - got.size(), 30000, uiThread);
    got.insert(got.end(), rest.begin(), rest.end());

    EXPECT_LT(longestTurn, 100) << "the UI thread was held by a synced commit";
    ASSERT_EQ(got.size(), 6 * PerAnswer());
    std::map<std::string, std::string> idOf; // serial -> identity
    for (const auto& d : got) {
        IdApplyReply reply;
        ASSERT_EQ(ParseIdApplyReply(d.text.c_str(), reply), 0);
        auto [it, fresh] = idOf.emplace(reply.serial, IdOfReply(d.text, ids));
        EXPECT_TRUE(fresh || it->second == IdOfReply(d.text, ids)) << reply.serial;
    }
    ASSERT_EQ(idOf.size(), 6u);
    const TuyaFiles files(Site());
    std::set<std::string> distinct;
    for (const auto& [serial, id] : idOf) {
        EXPECT_EQ(files.IdOf(serial), id) << serial << " answered but not recorded";
        distinct.insert(id);
    }
    EXPECT_EQ(distinct.size(), 6u);
    ExpectAccounted(files, ids);
    EXPECT_EQ(service.NewHandOuts(kTuya), 6);
}

// A camera that asks again before its first answer, and a second camera at the same time:
// the first keeps the identity being committed for it, the second gets another one.
TEST_F(SlowDiskTest, ACameraAskingAgainWhileItsHandOutIsSyncedGetsTheSameIdentity)
{
    const std::vector<std::string> ids = ImportNumbered("AGAIN-ID-", 6);
    const SlowSyncs slow(200, dir_->DbFolder() + "/tuya_");
    CP2pIdService service(poster_, Site());
    service.InitStorage();
    ASSERT_EQ(service.StartService(0), 0);
    auto uiThread = [this] { poster_.Drain(); };

    TestCamera a;
    TestCamera b;
    a.Send(service.Port(), CameraRequest("TUYA", "CAM-A"));
    // Taken and being committed: no answer yet.
    ASSERT_TRUE(a.Receive(1, 150, uiThread).empty());
    a.Send(service.Port(), CameraRequest("TUYA", "CAM-A"));
    b.Send(service.Port(), CameraRequest("TUYA", "CAM-B"));
    a.Send(service.Port(), CameraRequest("TUYA", "CAM-A"));

    auto fromA = a.Receive(3 * PerAnswer(), 30000, uiThread);
    auto fromB = b.Receive(PerAnswer(), 30000, uiThread);
    ASSERT_EQ(fromA.size(), 3 * PerAnswer());
    ASSERT_EQ(fromB.size(), PerAnswer());
    for (const auto& d : fromA) {
        EXPECT_EQ(d.text, fromA[0].text) << "one camera, two answers";
    }
    const std::string idA = IdOfReply(fromA[0].text, ids);
    const std::string idB = IdOfReply(fromB[0].text, ids);
    EXPECT_EQ(idA, "AGAIN-ID-01");
    EXPECT_EQ(idB, "AGAIN-ID-02");
    const TuyaFiles files(Site());
    EXPECT_EQ(files.IdOf("CAM-A"), idA);
    EXPECT_EQ(files.IdOf("CAM-B"), idB);
    EXPECT_EQ(files.idsOfSerial.size(), 2u);
    ExpectAccounted(files, ids);
    EXPECT_EQ(service.NewHandOuts(kTuya), 2);
}

// A stop leaves the batch on the worker to finish; the end of the service waits for it, so its
// hand-out is recorded and counted in the run summary.
TEST_F(SlowDiskTest, ABatchStillBeingSyncedWhenTheServiceEndsCountsInTheRunSummary)
{
    const std::vector<std::string> ids = ImportNumbered("END-ID-", 3);
    const SlowSyncs slow(200, dir_->DbFolder() + "/tuya_");
    {
        CP2pIdService service(poster_, Site());
        service.InitStorage();
        ASSERT_EQ(service.StartService(0), 0);
        TestCamera camera;
        camera.Send(service.Port(), CameraRequest("TUYA", "CAM-END"));
        ASSERT_TRUE(camera.Receive(1, 150, [this] { poster_.Drain(); }).empty());
        service.StopService();
    }
    EXPECT_NE(DebugLogText().find("本次运行新分配P2PID: 涂鸦摄像机1, 涂鸦NVR 0"), std::string::npos);
    const TuyaFiles files(Site());
    EXPECT_EQ(files.IdOf("CAM-END"), "END-ID-01");
    ExpectAccounted(files, ids);
}

// benchmate-idd on the slow disk, killed at each sync of a hand-out in turn (first a hand-out
// without a kill counts them). After each kill an answer the camera got must be on disk; on a
// restart the camera asks again and gets the identity recorded for it, or a new one when none
// was, and nothing is lost or recorded twice.
TEST_F(SlowDiskTest, ADaemonKilledInTheMiddleOfACommitAnsweredNothingThatIsNotOnDisk)
{
    const std::vector<std::string> ids = ImportNumbered("KILL-ID-", 16);
    // The history is there before, as on a station that has handed out: the first record does
    // not make the file.
    CMyDataInfP2p storage(Site());
    storage.CheckHistoryDB(storage.GetHistoryDbPath(kTuya));
    const std::string syncLog = dir_->Path() + "/syncs.log";
    auto syncsSoFar = [&syncLog] {
        std::ifstream in(syncLog);
        size_t n = 0;
        for (std::string line; std::getline(in, line);) {
            ++n;
        }
        return n;
    };
    const char* asan = std::getenv("ASAN_OPTIONS");
    auto start = [&](CChildProcess& idd, int syncMs) -> uint16_t {
        // An instrumented daemon lets a preloaded library come before its runtime.
        const std::vector<std::string> env = {
            std::string("LD_PRELOAD=") + BM_SLOW_SYNC_LIBRARY,
            "BM_SLOW_SYNC_MS=" + std::to_string(syncMs),
            "BM_SLOW_SYNC_PATH=" + dir_->DbFolder() + "/tuya_",
            "BM_SLOW_SYNC_LOG=" + syncLog,
            std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                "verify_asan_link_order=0",
        };
        if (!idd.Start({BM_IDD_PROGRAM, "--documents", dir_->Path(), "--p2p-port", "0", "--no-mac"},
                       {.output = ChildStream::Pipe, .error = ChildStream::Inherit, .extraEnv = env})) {
            return 0;
        }
        const std::string listening = "P2P ID service listening on UDP port ";
        for (std::string line; idd.ReadLine(line, 30000);) {
            if (line.rfind(listening, 0) == 0) {
                return static_cast<uint16_t>(std::atoi(line.c_str() + listening.size()));
            }
        }
        return 0;
    };
    auto waitForSyncs = [&](size_t n, int timeoutMs) {
        const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (syncsSoFar() < n && Clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return syncsSoFar() >= n;
    };
    constexpr int kSyncMs = 150;

    // How many syncs one hand-out makes: those before its answer, and any after it.
    size_t perHandOut = 0;
    {
        CChildProcess idd;
        const uint16_t port = start(idd, kSyncMs);
        ASSERT_NE(port, 0);
        const size_t before = syncsSoFar();
        TestCamera camera;
        camera.Send(port, CameraRequest("TUYA", "CAM-COUNT"));
        ASSERT_EQ(camera.Receive(PerAnswer(), 30000, nullptr).size(), PerAnswer());
        for (size_t seen = 0; seen != syncsSoFar();) {
            seen = syncsSoFar();
            std::this_thread::sleep_for(std::chrono::milliseconds(3 * kSyncMs));
        }
        perHandOut = syncsSoFar() - before;
        idd.Signal(SIGTERM);
        ASSERT_EQ(idd.Wait(30000), 0);
    }
    ASSERT_GE(perHandOut, 2u) << "the slow disk is not in the daemon";

    for (size_t k = 1; k <= perHandOut; ++k) {
        SCOPED_TRACE("killed at sync " + std::to_string(k) + " of " + std::to_string(perHandOut));
        const std::string serial = "CAM-KILL-" + std::to_string(k);
        TestCamera camera;
        std::string recorded;
        {
            CChildProcess idd;
            const uint16_t port = start(idd, kSyncMs);
            ASSERT_NE(port, 0);
            const size_t before = syncsSoFar();
            camera.Send(port, CameraRequest("TUYA", serial));
            ASSERT_TRUE(waitForSyncs(before + k, 30000));
            idd.Kill();
            const auto answers = camera.Receive(PerAnswer(), 300, nullptr);
            const TuyaFiles files(Site());
            recorded = files.IdOf(serial);
            for (const auto& d : answers) {
                EXPECT_EQ(IdOfReply(d.text, ids), recorded) << "answered before its record was on disk";
            }
            ExpectAccounted(files, ids);
        }
        // Restarted on a quick disk, the camera asks again.
        CChildProcess idd;
        const uint16_t port = start(idd, 0);
        ASSERT_NE(port, 0);
        camera.Send(port, CameraRequest("TUYA", serial));
        const auto answers = camera.Receive(PerAnswer(), 30000, nullptr);
        ASSERT_EQ(answers.size(), PerAnswer());
        const std::string id = IdOfReply(answers[0].text, ids);
        if (!recorded.empty()) {
            EXPECT_EQ(id, recorded) << "a second identity for the camera";
        }
        idd.Signal(SIGTERM);
        EXPECT_EQ(idd.Wait(30000), 0);
        const TuyaFiles files(Site());
        EXPECT_EQ(files.IdOf(serial), id);
        EXPECT_EQ(files.pool.count(id), 0u);
        ExpectAccounted(files, ids);
    }
}

} // namespace
