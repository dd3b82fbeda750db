// The crash-safe hand-out and the start-up purge, in one process. The kill test is in
// HandOutCrashTest.cpp.
#include "tests/storage/StorageTest.h"

#include <sqlite3.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

namespace {

class HandOut : public StorageTest {
protected:
    void SetUp() override
    {
        StorageTest::SetUp();
        db_ = std::make_unique<CMyDataInfP2p>(Site());
        db_->CheckAvailableDB(db_->GetAvailableDbPath(kType));
    }
    void TearDown() override
    {
        db_.reset();
        StorageTest::TearDown();
    }
    std::vector<std::string> PoolIds()
    {
        return RawDb(db_->GetAvailableDbPath(kType)).Column("select P2PID from 可用 order by ImportIndex");
    }
    std::vector<std::string> HistoryPairs()
    {
        return RawDb(db_->GetHistoryDbPath(kType))
            .Column("select P2PID || '>' || SerialNo from history order by rowid");
    }

    static constexpr int kType = 4607;
    std::unique_ptr<CMyDataInfP2p> db_;
};

// Answers from a script and remembers what it was asked.
class ScriptedFilter : public IHandOutFilter {
public:
    explicit ScriptedFilter(std::vector<std::string> reject) : reject_(std::move(reject)) {}
    bool AcceptPoolEntry(const P2pAvailInfo& entry, const P2pHistoryInfo* earlier, const HandOutRequest&) override
    {
        asked.push_back(std::string(entry.P2PID) + (earlier ? std::string("@") + earlier->SerialNo : ""));
        for (const auto& r : reject_) {
            if (r == entry.P2PID) {
                return false;
            }
        }
        return true;
    }
    std::vector<std::string> asked;

private:
    std::vector<std::string> reject_;
};

} // namespace

TEST_F(HandOut, HandsOutInImportOrderAndRecordsEachOnce)
{
    const int64_t before = static_cast<int64_t>(std::time(nullptr));
    ASSERT_EQ(db_->ImportAvailableToDb(kType, MakeBatch({"M3", "M1", "M2"})), 3);
    const std::string longSerial(70, 'S');
    P2pHistoryInfo r;
    ASSERT_EQ(db_->HandOutFromPool(kType, "SN-a", "U-a", "IPC-a", r), 1);
    EXPECT_STREQ(r.P2PID, "M3");
    EXPECT_STREQ(r.P2PDATA, "DATA-M3");
    EXPECT_GE(r.ImportTime, before);
    EXPECT_EQ(r.Type, kType);
    EXPECT_STREQ(r.SerialNo, "SN-a");
    EXPECT_STREQ(r.UUID, "U-a");
    EXPECT_STREQ(r.DeviceType, "IPC-a");
    EXPECT_GE(r.AllocTime, before);
    ASSERT_EQ(db_->HandOutFromPool(kType, longSerial, "it's", "\xB2\xE2", r), 1);
    EXPECT_EQ(r.SerialNo, longSerial.substr(0, 63)); // the record's field; the file keeps it whole
    ASSERT_EQ(db_->HandOutFromPool(kType, "SN-c", "", "", r), 1);
    EXPECT_EQ(db_->HandOutFromPool(kType, "SN-d", "", "", r), 0);
    EXPECT_EQ(db_->GetAvailableNum(kType), 0);
    EXPECT_EQ(HistoryPairs(), (std::vector<std::string>{"M3>SN-a", "M1>" + longSerial, "M2>SN-c"}));

    // The records read back as the separate operations wrote them.
    P2pHistoryInfo back;
    ASSERT_EQ(db_->GetHistoryFromDb_bySN(kType, "SN-a", back), 1);
    EXPECT_STREQ(back.P2PID, "M3");
    EXPECT_STREQ(back.UUID, "U-a");
    EXPECT_GE(back.AllocTime, before);
    EXPECT_GE(back.ImportTime, before);
    ASSERT_EQ(db_->GetHistoryFromDb_bySN(kType, longSerial, back), 1);
    EXPECT_STREQ(back.P2PID, "M1");
    EXPECT_EQ(db_->GetHistoryFromDb_bySN(kType, longSerial.substr(0, 63), back), 0);
    EXPECT_TRUE(TakeLog().empty());
}

TEST_F(HandOut, EntriesAlreadyRecordedOrRejectedAreConsumed)
{
    // The MAC case: the first entry went to a camera in this run (the filter knows), the
    // second is in the history (an earlier run, or a hand-out cut between its commits), the
    // third is new.
    ASSERT_EQ(db_->ImportAvailableToDb(kType, MakeBatch({"IN-RUN", "IN-HISTORY", "NEW", "LATER"})), 4);
    ASSERT_EQ(db_->InsertHistoryToDb(kType, MakeRecord("IN-HISTORY", "CAM-OLD")), 1);
    ScriptedFilter filter({"IN-RUN"});
    P2pHistoryInfo r;
    ASSERT_EQ(db_->HandOutFromPool(kType, "CAM-NEW", "U", "IPC", r, &filter), 1);
    EXPECT_STREQ(r.P2PID, "NEW");
    EXPECT_EQ(filter.asked, (std::vector<std::string>{"IN-RUN", "IN-HISTORY@CAM-OLD", "NEW"}));
    EXPECT_EQ(PoolIds(), std::vector<std::string>{"LATER"});
    EXPECT_EQ(HistoryPairs(), (std::vector<std::string>{"IN-HISTORY>CAM-OLD", "NEW>CAM-NEW"}));
    auto log = TakeLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(CountLines(log, "CMyDataInfP2p::HandOutFromPool", "IN-HISTORY 已分配给 CAM-OLD, 从可用表中删除"), 1)
        << log[0];

    // Even a filter that says yes cannot hand out an entry the history already holds.
    ASSERT_EQ(db_->InsertHistoryToDb(kType, MakeRecord("LATER", "CAM-X")), 1);
    ScriptedFilter yes({});
    EXPECT_EQ(db_->HandOutFromPool(kType, "CAM-Y", "U", "IPC", r, &yes), 0);
    EXPECT_TRUE(PoolIds().empty());
    P2pHistoryInfo none;
    EXPECT_EQ(db_->GetHistoryFromDb_bySN(kType, "CAM-Y", none), 0);

    // A pool of nothing but rejected entries is emptied by one call.
    ASSERT_EQ(db_->ImportAvailableToDb(kType, MakeBatch({"R1", "R2"})), 2);
    ScriptedFilter no({"R1", "R2"});
    EXPECT_EQ(db_->HandOutFromPool(kType, "CAM-Z", "U", "IPC", r, &no), 0);
    EXPECT_EQ(db_->GetAvailableNum(kType), 0);
}

TEST_F(HandOut, FilterMayUseTheSameStorageObject)
{
    // The MAC service asks its own history from inside the filter: no deadlock, and what it
    // reads is the state before this hand-out.
    ASSERT_EQ(db_->ImportAvailableToDb(kType, MakeBatch({"A", "B"})), 2);
    ASSERT_EQ(db_->InsertHistoryToDb(kType, MakeRecord("X", "CAM-X")), 1);
    struct Asking : IHandOutFilter {
        CMyDataInfP2p* db = nullptr;
        std::vector<std::string> seen;
        bool AcceptPoolEntry(const P2pAvailInfo& entry, const P2pHistoryInfo*, const HandOutRequest&) override
        {
            P2pHistoryInfo found;
            seen.push_back(std::string(entry.P2PID) + ":" + std::to_string(db->GetHistorySNFromDb_ByP2pid("X", found)) +
                           ":" + std::to_string(db->GetAvailableNum(kType)));
            return true;
        }
    } asking;
    asking.db = db_.get();
    P2pHistoryInfo r;
    ASSERT_EQ(db_->HandOutFromPool(kType, "CAM-1", "U", "IPC", r, &asking), 1);
    ASSERT_EQ(db_->HandOutFromPool(kType, "CAM-2", "U", "IPC", r, &asking), 1);
    EXPECT_EQ(asking.seen, (std::vector<std::string>{"A:1:2", "B:1:1"}));
}

TEST_F(HandOut, BusyHistoryIsRetriedThenRefused)
{
    ASSERT_EQ(db_->ImportAvailableToDb(kType, MakeBatch({"A", "B"})), 2);
    ASSERT_EQ(db_->CheckHistoryDB(db_->GetHistoryDbPath(kType)), 1);
    RawDb holder(db_->GetHistoryDbPath(kType));

    // Locked for good: nothing is handed out, nothing changes, the entry stays first.
    ASSERT_EQ(holder.Exec("BEGIN EXCLUSIVE"), SQLITE_OK);
    P2pHistoryInfo r;
    EXPECT_EQ(db_->HandOutFromPool(kType, "SN1", "U", "IPC", r), -1);
    EXPECT_STREQ(r.P2PID, "A");
    auto log = TakeLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(CountLines(log, "CMyDataInfP2p::HandOutFromPool",
                         "打开历史记录失败: database is locked, 文件: " + db_->GetHistoryDbPath(kType)),
              1)
        << log[0];
    ASSERT_EQ(holder.Exec("ROLLBACK"), SQLITE_OK);
    EXPECT_EQ(PoolIds(), (std::vector<std::string>{"A", "B"}));
    EXPECT_TRUE(HistoryPairs().empty());

    // A reader that keeps the history busy only while the record is written: its commit
    // waits for the reader, then goes through.
    ASSERT_EQ(holder.Exec("BEGIN; SELECT count(*) FROM history;"), SQLITE_OK);
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        holder.Exec("COMMIT");
    });
    EXPECT_EQ(db_->HandOutFromPool(kType, "SN1", "U", "IPC", r), 1);
    release.join();
    EXPECT_STREQ(r.P2PID, "A");
    EXPECT_EQ(PoolIds(), std::vector<std::string>{"B"});
    EXPECT_EQ(HistoryPairs(), std::vector<std::string>{"A>SN1"});
}

// A history that cannot be read is not an empty one: a camera in it may have had an identity,
// and the services must not read the failure as "not found" and hand it a second one.
TEST_F(HandOut, LookUpsThatFailAreToldFromNotFound)
{
    namespace fs = std::filesystem;
    const std::string history = db_->GetHistoryDbPath(kType);
    const std::string oldTable = "create table history (P2PID TEXT NOT NULL, SerialNo TEXT NOT NULL, DeviceType TEXT "
                                 "NOT NULL, P2PDATA TEXT NOT NULL, ImportTime TEXT NOT NULL, AllocTime TEXT NOT NULL);"
                                 "insert into history values ('A', 'SN1', 'IPC', 'x', '', '');";
    std::unique_ptr<RawDb> holder;
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"table of an older program (no UUID column)", [&] { ASSERT_EQ(RawDb(history).Exec(oldTable), SQLITE_OK); }},
        {"locked by another connection",
         [&] {
             db_->CheckHistoryDB(history);
             ASSERT_EQ(db_->InsertHistoryToDb(kType, MakeRecord("A", "SN1")), 1);
             holder = std::make_unique<RawDb>(history);
             ASSERT_EQ(holder->Exec("BEGIN EXCLUSIVE"), SQLITE_OK);
         }},
        {"a folder where the file belongs", [&] { fs::create_directories(history); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        std::vector<P2pHistoryInfo> records;
        std::vector<int> found;
        EXPECT_EQ(db_->GetHistoriesFromDb_bySN(kType, {"SN1", "SN2"}, records, found), CMyDataInfP2p::kLookupFailed);
        EXPECT_EQ(found, (std::vector<int>{CMyDataInfP2p::kLookupFailed, CMyDataInfP2p::kLookupFailed}));
        P2pHistoryInfo one;
        EXPECT_EQ(db_->GetHistoryFromDb_bySN(kType, "SN1", one), 0); // its own result keeps 0 for both
        EXPECT_FALSE(TakeLog().empty());
        holder.reset();
        fs::remove_all(history);
    }

    // A reader busy only for a moment is waited for.
    db_->CheckHistoryDB(history);
    ASSERT_EQ(db_->InsertHistoryToDb(kType, MakeRecord("A", "SN1")), 1);
    RawDb writer(history);
    ASSERT_EQ(writer.Exec("BEGIN EXCLUSIVE"), SQLITE_OK);
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        writer.Exec("COMMIT");
    });
    std::vector<P2pHistoryInfo> records;
    std::vector<int> found;
    EXPECT_EQ(db_->GetHistoriesFromDb_bySN(kType, {"SN1", "SN2"}, records, found), 1);
    release.join();
    EXPECT_EQ(found, (std::vector<int>{1, 0}));
    EXPECT_STREQ(records[0].P2PID, "A");
}

TEST_F(HandOut, OldHistoryFileAndOversizedIds)
{
    {
        RawDb old(db_->GetHistoryDbPath(kType));
        ASSERT_EQ(old.Exec("create table history (P2PID TEXT NOT NULL, SerialNo TEXT NOT NULL, DeviceType TEXT NOT "
                           "NULL, P2PDATA TEXT NOT NULL, ImportTime TEXT NOT NULL, AllocTime TEXT NOT NULL, "
                           "PRIMARY KEY(P2PID, SerialNo));"),
                  SQLITE_OK);
    }
    // A P2PID longer than its field (from a file written elsewhere) is handed out cut, and
    // its pool row still goes: the next call must not meet it again.
    const std::string longId(200, 'L');
    {
        RawDb pool(db_->GetAvailableDbPath(kType));
        ASSERT_EQ(pool.Exec("insert into 可用 (P2PID, P2PDATA, ImportTime) values ('" + longId + "', 'd', '')"),
                  SQLITE_OK);
    }
    P2pHistoryInfo r;
    ASSERT_EQ(db_->HandOutFromPool(kType, "SN1", "U", "IPC", r), 1);
    EXPECT_EQ(std::string(r.P2PID), longId.substr(0, 127));
    EXPECT_EQ(db_->HandOutFromPool(kType, "SN2", "U", "IPC", r), 0);
    EXPECT_EQ(HistoryPairs(), std::vector<std::string>{longId.substr(0, 127) + ">SN1"});
}

TEST_F(HandOut, PurgeRemovesPoolEntriesAlreadyInTheHistory)
{
    EXPECT_EQ(db_->PurgeHandedOutFromPool(kType), 0); // no history file yet
    ASSERT_EQ(db_->ImportAvailableToDb(kType, MakeBatch({"A", "B", "C", "D"})), 4);
    ASSERT_EQ(db_->InsertHistoryToDb(kType, MakeRecord("B", "SN1")), 1);
    ASSERT_EQ(db_->InsertHistoryToDb(kType, MakeRecord("D", "SN2")), 1);
    ASSERT_EQ(db_->InsertHistoryToDb(kType, MakeRecord("b", "SN3")), 1); // P2PIDs compare exactly
    TakeLog();
    EXPECT_EQ(db_->PurgeHandedOutFromPool(kType), 2);
    EXPECT_EQ(PoolIds(), (std::vector<std::string>{"A", "C"}));
    EXPECT_EQ(db_->PurgeHandedOutFromPool(kType), 0);
    auto log = TakeLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(CountLines(log, "CMyDataInfP2p::PurgeHandedOutFromPool", "type=4607, 从可用表中删除已分配的ID 2 个"), 1)
        << log[0];
}

// The legacy migration purges on its own thread, where a service may be counting the pool.
TEST_F(HandOut, PurgeWaitsForAReaderOfThePool)
{
    ASSERT_EQ(db_->ImportAvailableToDb(kType, MakeBatch({"A", "B"})), 2);
    ASSERT_EQ(db_->InsertHistoryToDb(kType, MakeRecord("B", "SN1")), 1);
    RawDb reader(db_->GetAvailableDbPath(kType));
    ASSERT_EQ(reader.Exec("BEGIN; SELECT count(*) FROM 可用;"), SQLITE_OK);
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        reader.Exec("COMMIT");
    });
    EXPECT_EQ(db_->PurgeHandedOutFromPool(kType), 1);
    release.join();
    EXPECT_EQ(PoolIds(), std::vector<std::string>{"A"});
}

namespace {

std::vector<HandOutRequest> Cameras(const std::vector<std::string>& serials)
{
    std::vector<HandOutRequest> requests;
    for (const auto& s : serials) {
        requests.push_back({s, "U-" + s, "IPC"});
    }
    return requests;
}

// "<status> <P2PID>" per request, "=<n>" appended for a repeat of request n.
std::vector<std::string> Outcomes(const std::vector<HandOutResult>& results)
{
    std::vector<std::string> out;
    for (const auto& r : results) {
        std::string text = std::to_string(r.status);
        text.append(" ").append(r.record.P2PID);
        if (r.repeatOf >= 0) {
            text.append("=").append(std::to_string(r.repeatOf));
        }
        out.push_back(text);
    }
    return out;
}

} // namespace

TEST_F(HandOut, BatchServesInRequestOrderWithTheRulesOfOne)
{
    // The second entry is already recorded, the fourth is rejected, one camera asks twice,
    // and the pool runs out before the last camera.
    ASSERT_EQ(db_->ImportAvailableToDb(kType, MakeBatch({"A", "B", "C", "D", "E"})), 5);
    ASSERT_EQ(db_->InsertHistoryToDb(kType, MakeRecord("B", "CAM-OLD")), 1);
    TakeLog();
    struct Recording : ScriptedFilter {
        using ScriptedFilter::ScriptedFilter;
        bool AcceptPoolEntry(const P2pAvailInfo& entry, const P2pHistoryInfo* earlier,
                             const HandOutRequest& req) override
        {
            for_.push_back(req.serialNo);
            return ScriptedFilter::AcceptPoolEntry(entry, earlier, req);
        }
        std::vector<std::string> for_;
    } filter({"D"});
    const std::string longSerial(70, 'S');
    std::vector<HandOutResult> results;
    EXPECT_EQ(db_->HandOutBatchFromPool(kType, Cameras({"S1", "S2", "S1", longSerial, "S4"}), results, &filter), 3);
    EXPECT_EQ(Outcomes(results), (std::vector<std::string>{"1 A", "1 C", "1 A=0", "1 E", "0 "}));
    EXPECT_EQ(filter.asked, (std::vector<std::string>{"A", "B@CAM-OLD", "C", "D", "E"}));
    EXPECT_EQ(filter.for_, (std::vector<std::string>{"S1", "S2", "S2", longSerial, longSerial}));
    EXPECT_STREQ(results[1].record.SerialNo, "S2");
    EXPECT_STREQ(results[1].record.UUID, "U-S2");
    EXPECT_STREQ(results[1].record.P2PDATA, "DATA-C");
    EXPECT_EQ(results[1].record.Type, kType);
    EXPECT_EQ(std::string(results[3].record.SerialNo), longSerial.substr(0, 63));
    EXPECT_TRUE(PoolIds().empty());
    EXPECT_EQ(HistoryPairs(), (std::vector<std::string>{"B>CAM-OLD", "A>S1", "C>S2", "E>" + longSerial}));
    auto log = TakeLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(CountLines(log, "CMyDataInfP2p::HandOutFromPool", "B 已分配给 CAM-OLD, 从可用表中删除"), 1) << log[0];

    // What the batch recorded is found again, many serial numbers with one open.
    std::vector<P2pHistoryInfo> records;
    std::vector<int> found;
    EXPECT_EQ(db_->GetHistoriesFromDb_bySN(kType, {"S4", longSerial, "S1", "CAM-OLD"}, records, found), 3);
    EXPECT_EQ(found, (std::vector<int>{0, 1, 1, 1}));
    EXPECT_STREQ(records[1].P2PID, "E");
    EXPECT_STREQ(records[2].P2PID, "A");
    EXPECT_STREQ(records[2].UUID, "U-S1");
    EXPECT_EQ(records[3].Type, kType);
    EXPECT_EQ(db_->GetHistoriesFromDb_bySN(4, {"S1", "S2"}, records, found), -99);
    EXPECT_EQ(found, (std::vector<int>{-99, -99}));
    EXPECT_EQ(db_->HandOutBatchFromPool(4, Cameras({"S1", "S1"}), results), -99);
    EXPECT_EQ(Outcomes(results), (std::vector<std::string>{"-99 ", "-99 "}));
}

TEST_F(HandOut, BatchWhoseRecordsCannotBeCommittedHandsNothingOut)
{
    ASSERT_EQ(db_->ImportAvailableToDb(kType, MakeBatch({"A", "B", "C"})), 3);
    ASSERT_EQ(db_->CheckHistoryDB(db_->GetHistoryDbPath(kType)), 1);
    RawDb holder(db_->GetHistoryDbPath(kType));
    // A reader that never lets go: the records are written but the commit cannot finish.
    ASSERT_EQ(holder.Exec("BEGIN; SELECT count(*) FROM history;"), SQLITE_OK);
    std::vector<HandOutResult> results;
    EXPECT_EQ(db_->HandOutBatchFromPool(kType, Cameras({"S1", "S2", "S1"}), results), 0);
    // Each camera hears which entry was meant for it.
    EXPECT_EQ(Outcomes(results), (std::vector<std::string>{"-1 A", "-1 B", "-1 A=0"}));
    auto log = TakeLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(CountLines(log, "CMyDataInfP2p::HandOutFromPool",
                         "写入历史记录失败: database is locked, P2PID: A, SerialNo: S1"),
              1)
        << log[0];
    EXPECT_EQ(CountLines(log, "CMyDataInfP2p::HandOutFromPool",
                         "写入历史记录失败: database is locked, P2PID: B, SerialNo: S2"),
              1)
        << log[1];
    ASSERT_EQ(holder.Exec("COMMIT"), SQLITE_OK);
    EXPECT_EQ(PoolIds(), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_TRUE(HistoryPairs().empty());

    // Locked before the hand-out can even read it: every camera fails on the first entry,
    // as one after the other would.
    ASSERT_EQ(holder.Exec("BEGIN EXCLUSIVE"), SQLITE_OK);
    EXPECT_EQ(db_->HandOutBatchFromPool(kType, Cameras({"S1", "S2"}), results), 0);
    EXPECT_EQ(Outcomes(results), (std::vector<std::string>{"-1 A", "-1 A"}));
    ASSERT_EQ(holder.Exec("ROLLBACK"), SQLITE_OK);
    TakeLog();
    EXPECT_EQ(db_->HandOutBatchFromPool(kType, Cameras({"S1", "S2"}), results), 2);
    EXPECT_EQ(Outcomes(results), (std::vector<std::string>{"1 A", "1 B"}));
}

TEST_F(HandOut, AFailedHandOutTellsWhichStepFailed)
{
    // The step is what the operator is told: the record, the look-up in the history, or the
    // removal of an entry already handed out.
    auto failures = [](const std::vector<HandOutResult>& results) {
        std::vector<HandOutFailure> out;
        for (const auto& r : results) {
            out.push_back(r.failure);
        }
        return out;
    };
    using F = HandOutFailure;
    ASSERT_EQ(db_->ImportAvailableToDb(kType, MakeBatch({"A", "B", "C"})), 3);
    ASSERT_EQ(db_->CheckHistoryDB(db_->GetHistoryDbPath(kType)), 1);
    RawDb holder(db_->GetHistoryDbPath(kType));
    std::vector<HandOutResult> results;

    // The records cannot be committed: a reader never lets go.
    ASSERT_EQ(holder.Exec("BEGIN; SELECT count(*) FROM history;"), SQLITE_OK);
    EXPECT_EQ(db_->HandOutBatchFromPool(kType, Cameras({"S1", "S2", "S1"}), results), 0);
    EXPECT_EQ(Outcomes(results), (std::vector<std::string>{"-1 A", "-1 B", "-1 A=0"}));
    EXPECT_EQ(failures(results), (std::vector<F>{F::Record, F::Record, F::Record}));
    ASSERT_EQ(holder.Exec("COMMIT"), SQLITE_OK);

    // The history cannot be read at all.
    ASSERT_EQ(holder.Exec("BEGIN EXCLUSIVE"), SQLITE_OK);
    EXPECT_EQ(db_->HandOutBatchFromPool(kType, Cameras({"S1", "S2"}), results), 0);
    EXPECT_EQ(Outcomes(results), (std::vector<std::string>{"-1 A", "-1 A"}));
    EXPECT_EQ(failures(results), (std::vector<F>{F::HistoryRead, F::HistoryRead}));
    ASSERT_EQ(holder.Exec("ROLLBACK"), SQLITE_OK);

    // Locked after the first entry was looked up: the second look-up fails, and the first
    // entry, not yet recorded, goes out neither.
    struct LockAfterFirst : IHandOutFilter {
        RawDb* holder = nullptr;
        bool AcceptPoolEntry(const P2pAvailInfo&, const P2pHistoryInfo*, const HandOutRequest&) override
        {
            if (!locked) {
                locked = holder->Exec("BEGIN EXCLUSIVE") == SQLITE_OK;
            }
            return true;
        }
        bool locked = false;
    } lockAfterFirst;
    lockAfterFirst.holder = &holder;
    EXPECT_EQ(db_->HandOutBatchFromPool(kType, Cameras({"S1", "S2"}), results, &lockAfterFirst), 0);
    ASSERT_TRUE(lockAfterFirst.locked);
    ASSERT_EQ(holder.Exec("ROLLBACK"), SQLITE_OK);
    EXPECT_EQ(Outcomes(results), (std::vector<std::string>{"-1 A", "-1 B"}));
    EXPECT_EQ(failures(results), (std::vector<F>{F::HistoryRead, F::HistoryRead}));
    EXPECT_EQ(PoolIds(), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_TRUE(HistoryPairs().empty());
    TakeLog();

    // B was handed out before and cannot be removed (the pool refuses to let it go): the
    // camera it was meant for, and every one after, gets nothing; the first still gets A.
    ASSERT_EQ(db_->InsertHistoryToDb(kType, MakeRecord("B", "CAM-OLD")), 1);
    ASSERT_EQ(RawDb(db_->GetAvailableDbPath(kType))
                  .Exec("CREATE TRIGGER keep_b BEFORE DELETE ON 可用 WHEN old.P2PID = 'B' "
                        "BEGIN SELECT RAISE(ABORT, 'kept'); END;"),
              SQLITE_OK);
    EXPECT_EQ(db_->HandOutBatchFromPool(kType, Cameras({"S1", "S2", "S3"}), results), 1);
    EXPECT_EQ(Outcomes(results), (std::vector<std::string>{"1 A", "-1 B", "-1 B"}));
    EXPECT_EQ(failures(results), (std::vector<F>{F::None, F::Removal, F::Removal}));
    EXPECT_EQ(PoolIds(), (std::vector<std::string>{"B", "C"}));
    EXPECT_EQ(HistoryPairs(), (std::vector<std::string>{"B>CAM-OLD", "A>S1"}));
    auto log = TakeLog();
    EXPECT_EQ(CountLines(log, "CMyDataInfP2p::HandOutFromPool", "删除B失败: kept"), 1);
}

TEST_F(HandOut, SameIdTwiceInAnOldPoolGoesToOneCameraOnly)
{
    // A pool file from elsewhere without the UNIQUE constraint holds one ID twice.
    const std::string pool = db_->GetAvailableDbPath(kType);
    std::filesystem::remove(pool);
    {
        RawDb old(pool);
        ASSERT_EQ(old.Exec("create table 可用 (P2PID TEXT NOT NULL, P2PDATA TEXT NOT NULL, ImportTime TEXT NOT NULL, "
                           "ImportIndex INTEGER PRIMARY KEY AUTOINCREMENT);"
                           "insert into 可用 (P2PID, P2PDATA, ImportTime) values ('X', 'd1', ''), ('X', 'd2', ''), "
                           "('Y', 'd3', '');"),
                  SQLITE_OK);
    }
    std::vector<HandOutResult> results;
    EXPECT_EQ(db_->HandOutBatchFromPool(kType, Cameras({"S1", "S2"}), results), 2);
    EXPECT_EQ(Outcomes(results), (std::vector<std::string>{"1 X", "1 Y"}));
    EXPECT_EQ(HistoryPairs(), (std::vector<std::string>{"X>S1", "Y>S2"}));
    EXPECT_TRUE(PoolIds().empty());
}
