// Writers of the shared pool at the same time: benchmate-pool imports as separate processes,
// beside hand-outs, in a database whose default isolation is not the one the program expects,
// and pg-import-local beside a station service still handing out from the local files.
#include "app/TextCodec.h"
#include "storage/CMyDataInfP2p.h"
#include "storage/IdTypes.h"
#include "tests/sharedpool/SharedPoolSuite.h"
#include "tests/support/TempSite.h"
#include "tools/support/PgServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

namespace {

constexpr int kTutk = 3;
constexpr int kTuya = 5;
constexpr int kMac = 4607;

class PoolToolConcurrency : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (SuiteServer() == nullptr) {
            GTEST_SKIP() << "PostgreSQL 15 server binaries missing: " << PgServer::Missing();
        }
        db_ = NewDatabase("together");
    }

    static std::vector<std::string> Env(const TempSite& docs, const std::string& url)
    {
        return PoolToolEnv(docs.Path(), url);
    }
    ProgramRun Tool(std::vector<std::string> args, const std::string& url = "")
    {
        return RunPoolTool(std::move(args), docs_.Path(), url.empty() ? SuiteServer()->Uri(db_) : url);
    }
    long Count(const std::string& sql) { return SqlCount(db_, sql); }

    TempSite docs_;
    std::string db_;
};

// "写入N条" of an import's output.
long Written(const ProgramRun& run)
{
    std::smatch m;
    const std::string text = run.Text();
    static const std::regex written(GbkToUtf8("写入([0-9]+)条"));
    return std::regex_search(text, m, written) ? std::stol(m[1]) : -1;
}

// The identity key as the import's duplicate check compares it.
std::string KeyOf(int type, const std::string& p2pid)
{
    return PgPoolStore::Fold(DuplicateKeyOf(type, p2pid));
}

// Two stations import files naming the same identities in other lines (a Tuya uid with
// another key and PID, a MAC address in other letter case with another serial) at the same
// moment, round after round: each identity is stored once, and the two reports add up.
TEST_F(PoolToolConcurrency, ImportProcessesStartedTogetherStoreEachIdentityOnce)
{
    ASSERT_EQ(Tool({"pg-init"}).status, 0);
    constexpr int kRounds = 6;
    constexpr int kEntries = 400;
    TempSite sites[4];
    for (int round = 0; round < kRounds; ++round) {
        std::string tuyaA = "uuid,auth_key\n", tuyaB = tuyaA, macA, macB;
        for (int i = 0; i < kEntries; ++i) {
            char uid[32], upper[32], lower[64], mixed[64];
            snprintf(uid, sizeof uid, "tu%dx%04d", round, i);
            snprintf(upper, sizeof upper, "TU%dX%04d", round, i);
            snprintf(lower, sizeof lower, "MAC=00aa11%02x%04x,SN=1\n", round + 0xa0, i + 0xbc00);
            snprintf(mixed, sizeof mixed, "MAC=00AA11%02X%04X,SN=2\n", round + 0xa0, i + 0xbc00);
            tuyaA += std::string(uid) + ",keyA\n";
            tuyaB += std::string(i % 2 == 0 ? upper : uid) + ",keyB\n";
            macA += lower;
            macB += mixed;
        }
        const std::string r = std::to_string(round);
        WriteFileBytes(sites[0] / ("tuya" + r + ".csv"), tuyaA);
        WriteFileBytes(sites[1] / ("tuya" + r + ".csv"), tuyaB);
        WriteFileBytes(sites[2] / ("mac" + r + ".txt"), macA);
        WriteFileBytes(sites[3] / ("mac" + r + ".txt"), macB);
        const std::string url = SuiteServer()->Uri(db_);
        const std::vector<ProgramRun> runs = RunTogether(
            {{BM_POOL_PROGRAM, "import", "5", sites[0] / ("tuya" + r + ".csv"), "--pid", "PA", "--existing", "skip"},
             {BM_POOL_PROGRAM, "import", "5", sites[1] / ("tuya" + r + ".csv"), "--pid", "PB", "--existing", "skip"},
             {BM_POOL_PROGRAM, "import", "4607", sites[2] / ("mac" + r + ".txt"), "--existing", "skip"},
             {BM_POOL_PROGRAM, "import", "4607", sites[3] / ("mac" + r + ".txt"), "--existing", "skip"}},
            {Env(sites[0], url), Env(sites[1], url), Env(sites[2], url), Env(sites[3], url)});
        for (const ProgramRun& run : runs) {
            ASSERT_EQ(run.status, 0) << "round " << round << "\n" << run.Text();
        }
        EXPECT_EQ(Written(runs[0]) + Written(runs[1]), kEntries) << runs[0].Text() << runs[1].Text();
        EXPECT_EQ(Written(runs[2]) + Written(runs[3]), kEntries) << runs[2].Text() << runs[3].Text();
        ASSERT_EQ(IdentityKeysTwice(db_), 0) << "round " << round;
        for (int type : {kTuya, kMac}) {
            const std::string t = std::to_string(type);
            EXPECT_EQ(Count("SELECT count(*) FROM benchmate_identity WHERE id_type = " + t), kEntries * (round + 1L));
            EXPECT_EQ(Count("SELECT count(DISTINCT benchmate_identity_key(id_type, p2pid)) FROM benchmate_identity "
                            "WHERE id_type = " +
                            t),
                      kEntries * (round + 1L));
        }
        // The running counts follow concurrent imports.
        const ProgramRun count = Tool({"count", "5"});
        EXPECT_TRUE(count.Has("\t" + std::to_string(kEntries * (round + 1)))) << count.Text();
    }

    // Then hand-outs from four stations at once: no two cameras share an identity key.
    constexpr int kStations = 4, kBatches = 10, kBatch = 10;
    std::mutex m;
    std::map<std::pair<int, std::string>, std::string> keyOwner; // (type, key) -> camera
    std::atomic<int> given{0};
    std::vector<std::thread> threads;
    for (int s = 0; s < kStations; ++s) {
        threads.emplace_back([&, s] {
            StoreStation station(SuiteServer()->Uri(db_), "S" + std::to_string(s));
            if (!station.Up()) {
                ADD_FAILURE() << "station " << s << " not connected";
                return;
            }
            for (int b = 0; b < kBatches; ++b) {
                for (int type : {kTuya, kMac}) {
                    std::vector<PgHandOutRequest> requests;
                    for (int k = 0; k < kBatch; ++k) {
                        requests.push_back({"CAM-" + std::to_string(s) + "-" + std::to_string(b * kBatch + k), "", ""});
                    }
                    std::vector<PgHandOutResult> results;
                    if (station.store.HandOutBatch(type, requests, results) != PgPoolStore::Outcome::Ok) {
                        ADD_FAILURE() << station.store.LastError();
                        continue;
                    }
                    std::lock_guard<std::mutex> lk(m);
                    for (size_t k = 0; k < results.size(); ++k) {
                        EXPECT_EQ(results[k].status, PgHandOutResult::Status::HandedOut);
                        auto [at, fresh] = keyOwner.emplace(std::pair{type, KeyOf(type, results[k].record.p2pid)},
                                                            requests[k].serialNo);
                        EXPECT_TRUE(fresh)
                            << results[k].record.p2pid << " went to " << at->second << " and " << requests[k].serialNo;
                        ++given;
                    }
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(given, kStations * kBatches * kBatch * 2);
    EXPECT_EQ(IdentityKeysTwice(db_), 0);
    EXPECT_EQ(Count("SELECT count(*) FROM benchmate_history"), kStations * kBatches * kBatch * 2);
    EXPECT_EQ(Count("SELECT count(*) FROM benchmate_identity WHERE state = 'pool'"),
              2L * kRounds * kEntries - kStations * kBatches * kBatch * 2);
}

// The program's sessions set their own isolation: a database whose default is repeatable read
// changes nothing. Imports (processes) beside hand-outs (threads), then the rules by SQL.
TEST_F(PoolToolConcurrency, ImportsBesideHandOutsUnderRepeatableReadDefault)
{
    bool ok = false;
    SuiteServer()->Sql("ALTER DATABASE " + db_ + " SET default_transaction_isolation = 'repeatable read'", "postgres",
                       &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(SuiteServer()->Sql("SHOW default_transaction_isolation", db_), "repeatable read");
    ASSERT_EQ(Tool({"pg-init"}).status, 0);
    FillPool(db_, kTuya, "seed", 50);

    constexpr int kRounds = 3, kEntries = 300, kStations = 3, kMinBatches = 10, kMaxBatches = 400, kBatch = 5;
    std::atomic<bool> importing{true};
    std::mutex m;
    std::map<std::string, std::string> identityOf; // camera -> identity key
    std::vector<std::thread> threads;
    for (int s = 0; s < kStations; ++s) {
        threads.emplace_back([&, s] {
            StoreStation station(SuiteServer()->Uri(db_), "R" + std::to_string(s));
            if (!station.Up()) {
                ADD_FAILURE() << "station " << s << " not connected";
                return;
            }
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            for (int b = 0; b < kMaxBatches && (importing || b < kMinBatches) && std::chrono::steady_clock::now() < end;
                 ++b) {
                // Each batch also asks again for a camera of the one before, and for one of
                // another station's.
                std::vector<PgHandOutRequest> requests;
                for (int k = 0; k < kBatch; ++k) {
                    requests.push_back({"RR-" + std::to_string(s) + "-" + std::to_string(b * kBatch + k), "", ""});
                }
                requests.push_back(
                    {"RR-" + std::to_string(s) + "-" + std::to_string(b > 0 ? b * kBatch - 1 : 0), "", ""});
                requests.push_back({"RR-" + std::to_string((s + 1) % kStations) + "-" + std::to_string(b), "", ""});
                std::vector<PgHandOutResult> results;
                if (station.store.HandOutBatch(kTuya, requests, results) != PgPoolStore::Outcome::Ok) {
                    ADD_FAILURE() << station.store.LastError();
                    continue;
                }
                std::lock_guard<std::mutex> lk(m);
                for (size_t k = 0; k < results.size(); ++k) {
                    const auto status = results[k].status;
                    if (status != PgHandOutResult::Status::HandedOut && status != PgHandOutResult::Status::Known) {
                        continue; // empty or busy while the imports run: asked again later
                    }
                    const std::string key = KeyOf(kTuya, results[k].record.p2pid);
                    auto [at, fresh] = identityOf.emplace(requests[k].serialNo, key);
                    EXPECT_EQ(at->second, key) << requests[k].serialNo << " got two identities";
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    TempSite sites[2];
    for (int round = 0; round < kRounds; ++round) {
        std::string a = "uuid,auth_key\n", b = a;
        for (int i = 0; i < kEntries; ++i) {
            // One width: the duplicate check takes an ID that starts with another's key for it.
            char uid[32];
            snprintf(uid, sizeof uid, "rr%dx%04d", round, i);
            a += std::string(uid) + ",ka\n";
            if (i % 3 != 0) {
                b += std::string(uid) + ",kb\n";
            }
        }
        WriteFileBytes(sites[0] / "a.csv", a);
        WriteFileBytes(sites[1] / "b.csv", b);
        const std::string url = SuiteServer()->Uri(db_);
        const std::vector<ProgramRun> runs =
            RunTogether({{BM_POOL_PROGRAM, "import", "5", sites[0] / "a.csv", "--pid", "P1", "--existing", "skip"},
                         {BM_POOL_PROGRAM, "import", "5", sites[1] / "b.csv", "--pid", "P2", "--existing", "skip"}},
                        {Env(sites[0], url), Env(sites[1], url)});
        for (const ProgramRun& run : runs) {
            EXPECT_EQ(run.status, 0) << run.Text();
        }
    }
    importing = false;
    for (std::thread& t : threads) {
        t.join();
    }

    EXPECT_EQ(IdentityKeysTwice(db_), 0);
    EXPECT_EQ(Count("SELECT count(*) FROM benchmate_identity WHERE id_type = 5"), 50 + kRounds * kEntries)
        << "an identity lost or stored twice";
    EXPECT_EQ(Count("SELECT count(*) FROM (SELECT 1 FROM benchmate_history GROUP BY id_type, serial_no "
                    "HAVING count(*) > 1) d"),
              0)
        << "a camera recorded twice";
    EXPECT_EQ(Count("SELECT count(*) FROM benchmate_history"), static_cast<long>(identityOf.size()));
    std::set<std::string> keys;
    for (const auto& [camera, key] : identityOf) {
        EXPECT_TRUE(keys.insert(key).second) << key << " went to two cameras";
    }
    EXPECT_GT(identityOf.size(), 50u) << "hand-outs ran beside the imports";
}

// pg-import-local while the station's service still hands out from the local files: every
// local identity arrives once, in the shared pool or its history, never lost between the two.
TEST_F(PoolToolConcurrency, ImportLocalBesideALocalServiceLosesNoIdentity)
{
    constexpr int kLocal = 3000;
    {
        CMyDataInfP2p files(docs_.Site());
        files.CheckAvailableDB(files.GetAvailableDbPath(kTutk));
        std::vector<ImportEntry> entries;
        for (int i = 0; i < kLocal; ++i) {
            const std::string id = "LOC" + std::to_string(100000 + i);
            entries.push_back({id, "d" + id});
        }
        ASSERT_EQ(files.ImportAvailableToDb(kTutk, entries), kLocal);
    }
    ASSERT_EQ(Tool({"pg-init"}).status, 0);
    DaemonRun idd;
    ASSERT_TRUE(idd.Start("", "line-7", docs_.Path(), false)) << idd.Output();
    LoadSummary load;
    std::atomic<bool> loaded{false};
    std::thread cameras([&] {
        load = RunIdApplyLoad(idd.Port(), 800, "LOCCAM", 8, 0, "TUTK", 2000);
        loaded = true;
    });
    // The move starts while the hand-outs go on.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    CMyDataInfP2p files(docs_.Site());
    while (files.GetAvailableNum(kTutk) > kLocal - 100 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Moved again and again while the service goes on: each run finds what the service did
    // since and must account for every identity.
    bool raced = false; // a run ended while the service still handed out
    for (int run = 0; run < 6 && (run < 2 || !loaded); ++run) {
        const ProgramRun moved = Tool({"pg-import-local"});
        raced = raced || !loaded;
        EXPECT_EQ(moved.status, 0) << moved.Text();
        EXPECT_EQ(IdentityKeysTwice(db_), 0);
        const long stored = Count("SELECT count(*) FROM benchmate_identity WHERE id_type = 3");
        EXPECT_EQ(stored, kLocal) << "run " << run << ": identities lost between the local history and pool\n"
                                  << moved.Text();
        if (moved.status != 0 || stored != kLocal) {
            break;
        }
    }
    cameras.join();
    idd.Stop();
    EXPECT_TRUE(raced) << "the hand-outs ended before the moves\n" << load.text;
    EXPECT_EQ(Count("SELECT count(*) FROM benchmate_set_aside"), 0);
}

} // namespace
