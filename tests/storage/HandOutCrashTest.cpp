// A process handing out IDs is killed at random moments, many times over, once handing out one
// camera at a time and once in batches. After every kill, and after a last run that empties
// the pool, no identity may be lost (every one is in the pool or the history, unless the
// service rejected it), none may be recorded for two serial numbers, every hand-out the
// process had answered must be in the history, and a camera that asked twice in one batch
// got one identity.
#include "tests/storage/StorageChild.h"
#include "tests/storage/StorageTest.h"

#include <csignal>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace {

constexpr int kType = 3;
constexpr int kKills = 40;
constexpr int kRejectEvery = 11; // the child's filter turns these down, as a service would

std::string IdOf(int n)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "ID%05d", n);
    return buf;
}

struct Mode {
    const char* name;
    int ids;      // pool size
    int maxBatch; // cameras per call at most (0: HandOutFromPool's one)
};

class HandOutCrash : public StorageTest, public ::testing::WithParamInterface<Mode> {
protected:
    // Checks the files against everything answered so far; returns the number of IDs that
    // sit in both files (a hand-out cut between its two commits).
    int CheckFiles(const CMyDataInfP2p& db, const std::map<std::string, std::string>& answered)
    {
        RawDb pool(db.GetAvailableDbPath(kType));
        RawDb history(db.GetHistoryDbPath(kType));
        EXPECT_EQ(pool.Value("PRAGMA integrity_check"), "ok");
        EXPECT_EQ(history.Value("PRAGMA integrity_check"), "ok");
        std::vector<std::string> inPool = pool.Column("select P2PID from 可用");
        std::set<std::string> poolSet(inPool.begin(), inPool.end());
        std::map<std::string, std::string> recorded;
        std::set<std::string> serials;
        for (const auto& row : history.Column("select P2PID || ' ' || SerialNo from history")) {
            std::istringstream in(row);
            std::string id;
            std::string serial;
            in >> id >> serial;
            EXPECT_TRUE(recorded.emplace(id, serial).second) << id << " recorded for two serial numbers";
            EXPECT_TRUE(serials.insert(serial).second) << serial << " recorded with two identities";
        }
        for (const auto& [id, serial] : answered) {
            auto it = recorded.find(id);
            EXPECT_TRUE(it != recorded.end() && it->second == serial)
                << id << " answered to " << serial << " but not recorded";
        }
        int inBoth = 0;
        for (int n = 1; n <= GetParam().ids; ++n) {
            const std::string id = IdOf(n);
            const bool p = poolSet.count(id) > 0;
            const bool h = recorded.count(id) > 0;
            inBoth += p && h ? 1 : 0;
            if (n % kRejectEvery == 0) {
                EXPECT_FALSE(h) << id << " was rejected but recorded";
            } else {
                EXPECT_TRUE(p || h) << id << " lost";
            }
        }
        EXPECT_LE(inBoth, std::max(1, GetParam().maxBatch));
        return inBoth;
    }
};

} // namespace

TEST_P(HandOutCrash, KilledAtRandomNothingLostNothingTwice)
{
    const Mode mode = GetParam();
    CMyDataInfP2p db(Site());
    db.CheckAvailableDB(db.GetAvailableDbPath(kType));
    db.CheckHistoryDB(db.GetHistoryDbPath(kType));
    std::vector<std::string> ids;
    for (int n = 1; n <= mode.ids; ++n) {
        ids.push_back(IdOf(n));
    }
    ASSERT_EQ(db.ImportAvailableToDb(kType, MakeBatch(ids)), mode.ids);

    std::mt19937 random(20240506);
    std::map<std::string, std::string> answered; // P2PID -> serial
    std::map<std::string, std::string> bySerial; // serial -> P2PID
    int interruptedBetweenCommits = 0;
    int calls = 0;
    bool emptied = false;
    // Takes the child's lines; false at the end of its output.
    auto take = [&](CChildProcess& child, int waitMs) {
        std::string line;
        if (!child.ReadLine(line, waitMs)) {
            return false;
        }
        if (line.rfind("OK ", 0) == 0 || line.rfind("SAME ", 0) == 0) {
            const bool same = line[0] == 'S';
            std::istringstream in(line.substr(same ? 5 : 3));
            std::string id;
            std::string serial;
            in >> id >> serial;
            if (same) {
                EXPECT_EQ(bySerial[serial], id) << serial << " asked twice in one batch and got two identities";
            } else {
                EXPECT_TRUE(answered.emplace(id, serial).second) << id << " answered twice";
                bySerial[serial] = id;
            }
        } else if (line == "CALL") {
            ++calls;
        } else if (line == "EMPTY") {
            emptied = true;
        } else if (line != "START") {
            ADD_FAILURE() << "child: " << line;
        }
        return true;
    };
    auto childArgs = [&](long firstSerial) {
        std::vector<std::string> args = {"handout", Site().dbFolder, std::to_string(kType), std::to_string(firstSerial),
                                         std::to_string(kRejectEvery)};
        if (mode.maxBatch > 0) {
            args.push_back("batch");
            args.push_back(std::to_string(mode.maxBatch));
        }
        return args;
    };

    // The kill lands after 0 to 3 finished calls plus a random part of one call's time,
    // measured as it goes, so it falls inside the storage work however fast the disk is.
    auto callTime = std::chrono::microseconds(2000);
    for (int round = 0; round < kKills && !emptied; ++round) {
        CChildProcess child;
        ASSERT_TRUE(StartStorageChild(child, childArgs(round * 100000L)));
        ASSERT_TRUE(take(child, 30000)) << "round " << round; // START
        const int waitFor = 1 + std::uniform_int_distribution<int>(0, 3)(random);
        const int before = calls;
        auto last = std::chrono::steady_clock::now();
        while (calls - before < waitFor && !emptied) {
            const int seen = calls;
            if (!take(child, 30000)) {
                break;
            }
            if (calls != seen) {
                auto now = std::chrono::steady_clock::now();
                if (calls - before >= 2) {
                    callTime = std::chrono::duration_cast<std::chrono::microseconds>(now - last);
                }
                last = now;
            }
        }
        std::uniform_int_distribution<long> part(0, callTime.count() * 3 / 2);
        std::this_thread::sleep_for(std::chrono::microseconds(part(random)));
        child.Kill();
        while (take(child, 30000)) {
        }
        const int exitCode = child.Wait();
        EXPECT_TRUE(child.TermSignal() == SIGKILL || exitCode == 0)
            << "round " << round << " exit code " << exitCode << " signal " << child.TermSignal();
        interruptedBetweenCommits += CheckFiles(db, answered);
        if (HasFailure()) {
            return;
        }
    }

    // One last run empties the pool, finishing any hand-out left between its commits.
    {
        CChildProcess child;
        ASSERT_TRUE(StartStorageChild(child, childArgs(99000000L)));
        while (take(child, 60000)) {
        }
        EXPECT_EQ(child.Wait(), 0) << "signal " << child.TermSignal();
    }
    EXPECT_TRUE(emptied);
    EXPECT_EQ(CheckFiles(db, answered), 0);
    EXPECT_EQ(db.GetAvailableNum(kType), 0);
    RawDb history(db.GetHistoryDbPath(kType));
    EXPECT_EQ(history.Value("select count(*) from history"), std::to_string(mode.ids - mode.ids / kRejectEvery));
    std::printf("[ crash    ] %s: %d kills at most, %zu hand-outs answered before a kill or the end, %d IDs found "
                "between the two commits of a hand-out\n",
                mode.name, kKills, answered.size(), interruptedBetweenCommits);
}

INSTANTIATE_TEST_SUITE_P(OneAndBatches, HandOutCrash, ::testing::Values(Mode{"one", 300, 0}, Mode{"batch", 800, 8}),
                         [](const ::testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });
