// The crash-safe hand-out (docs/storage.md, "Hand-out") and the purge that finishes one a
// power cut interrupted.
#include "app/TextCodec.h"
#include "storage/DbFileLock.h"
#include "storage/DbTime.h"
#include "storage/P2pStoreParts.h"

#include <cstring>
#include <string_view>
#include <unordered_map>

namespace {

// Every log line of the hand-out carries the name of the operation it replaced.
constexpr const char* kHandOutName = "CMyDataInfP2p::HandOutFromPool";

// A connection for the hand-out. EXTRA: a commit is on disk once it returns, including the
// removal of its journal (FULL leaves that unlink unsynced, and a power cut could bring the
// journal back and undo the commit). The default DELETE journal leaves no file behind, so
// readers need not look into a journal before every transaction.
bool OpenForHandOut(DbConnection& db, const std::string& path)
{
    if (db.Open(path) != SQLITE_OK) {
        return false;
    }
    db.Exec("PRAGMA synchronous=EXTRA");
    return true;
}

// Runs `body` (the steps of one write) in its own transaction and commits it; a busy file is
// tried again, kBusyTries times at most, 10 ms apart. Any other failure ends at once. `body`
// returns SQLITE_DONE or the failing step's code with `error` set. Returns SQLite's last code.
template <class Body> int CommitWithRetry(DbConnection& db, Body&& body, std::string& error)
{
    int rc = SQLITE_OK;
    for (int attempt = 0; attempt < kBusyTries; ++attempt) {
        if (attempt > 0) {
            PauseBeforeRetry();
        }
        DbTransaction txn(db);
        rc = txn.Begin("BEGIN IMMEDIATE", &error);
        if (rc != SQLITE_OK) {
            if (IsBusy(rc)) {
                continue;
            }
            return rc;
        }
        rc = body();
        if (rc != SQLITE_DONE) {
            if (IsBusy(rc)) {
                continue;
            }
            return rc;
        }
        rc = txn.Commit("COMMIT", &error);
        while (IsBusy(rc) && txn.IsActive() && ++attempt < kBusyTries) {
            PauseBeforeRetry();
            rc = txn.Commit("COMMIT", &error);
        }
        return rc;
    }
    return rc;
}

// Steps `stmt` once per bound value set by `bind(i)`, i < count, resetting it after each.
template <class Bind> int StepEach(DbConnection& db, DbStatement& stmt, size_t count, Bind&& bind, std::string& error)
{
    for (size_t i = 0; i < count; ++i) {
        bind(i);
        const int rc = stmt.Step();
        stmt.Reset();
        if (rc != SQLITE_DONE) {
            error = db.ErrorText();
            return rc;
        }
    }
    return SQLITE_DONE;
}

} // namespace

// One call of HandOutEntries, in the steps of docs/storage.md: the connections and statements
// on pool and history, and what the call has taken so far. Requests from firsts_[taken_.size()]
// on have no entry yet.
class CMyDataInfP2p::HandOutRun {
public:
    HandOutRun(CMyDataInfP2p& store, int type, const std::vector<HandOutRequest>& requests,
               const std::vector<size_t>& firsts, std::vector<HandOutResult>& results, IHandOutFilter* filter)
        : store_(store), log_(store.Log()), type_(type), requests_(requests), firsts_(firsts), results_(results),
          filter_(filter), poolPath_(store.GetAvailableDbPath(type)), historyPath_(store.GetHistoryDbPath(type))
    {
    }

    // Returns the number of identities handed out.
    int Run()
    {
        // Always pool before history, the one order in which any operation holds both.
        DbFileLock poolLock(store_, poolPath_);
        DbFileLock historyLock(store_, historyPath_);
        if (!DbFileExists(historyPath_)) {
            store_.CheckHistoryDB(historyPath_);
        }
        if (!OpenPool()) {
            return 0;
        }
        OpenHistory();
        now_ = NowSeconds();
        if (!TakeEntries() || taken_.empty() || !RecordTakenEntries()) {
            return 0;
        }
        RemoveTakenFromPool();
        return static_cast<int>(taken_.size());
    }

private:
    // What became of one pool entry.
    enum class EntryOutcome {
        Taken,         // it goes to its request
        Consumed,      // already handed out or rejected: removed from the pool, the next is tried
        RemovalFailed, // it should have been consumed but stays: the requests without an entry fail
        LookupFailed,  // the history could not be read for it: nothing is handed out
    };

    bool OpenPool()
    {
        if (!OpenForHandOut(pool_, poolPath_)) {
            LogAt(log_, kHandOutName, 932, "打开数据库失败: %s, 文件: %s", pool_.ErrorText().c_str(),
                  poolPath_.c_str());
            return false;
        }
        // Rows are removed by rowid: a P2PID too long for its field would not match itself.
        if (RetryWhileBusy([&] {
                return next_.Prepare(pool_, "select P2PID, P2PDATA, ImportTime, rowid from " + store_.PoolTableName() +
                                                " order by ImportIndex, rowid LIMIT ? OFFSET ?;");
            }) != SQLITE_OK ||
            remove_.Prepare(pool_, "delete from " + store_.PoolTableName() + " where rowid = ?") != SQLITE_OK) {
            LogAt(log_, kHandOutName, 941, "准备SQL语句失败: %s, 文件: %s", pool_.ErrorText().c_str(),
                  poolPath_.c_str());
            return false;
        }
        return true;
    }

    // A history that cannot be read (locked, damaged) fails the look-up; one that cannot be
    // opened or take a row fails the record. Neither ends the call yet: an empty pool still
    // answers "empty".
    void OpenHistory()
    {
        historyReady_ = TryOpenHistory();
        if (!historyReady_ && !IsBusy(sqlite3_errcode(history_.Get()))) {
            // An old file may lack columns: upgrade it once and try again.
            history_.Close();
            store_.CheckHistoryDB(historyPath_);
            historyReady_ = TryOpenHistory();
        }
    }

    bool TryOpenHistory()
    {
        insert_.Finalize();
        lookup_.Finalize();
        historyFailure_ = HandOutFailure::Record;
        if (!OpenForHandOut(history_, historyPath_)) {
            return false;
        }
        if (RetryWhileBusy([&] {
                return lookup_.Prepare(history_, std::string(kHistoryColumns) + " WHERE P2PID = ? LIMIT 1;");
            }) != SQLITE_OK) {
            historyFailure_ = HandOutFailure::HistoryRead;
            return false;
        }
        return insert_.Prepare(history_, "insert into history (P2PID, SerialNo, UUID, DeviceType, P2PDATA, "
                                         "ImportTime, AllocTime) values (?, ?, ?, ?, ?, ?, ?)") == SQLITE_OK;
    }

    // Steps 2 to 4: pool entries in ImportIndex order, one for each request, until every
    // request has one or the pool has none left. False when nothing may be handed out.
    bool TakeEntries()
    {
        bool stop = false;
        while (!stop && taken_.size() < firsts_.size()) {
            // What was read before an unreadable row is not used: what is taken still goes
            // out, the rest find the pool unreadable.
            stop = !ReadNextChunk();
            if (chunk_.empty()) {
                break; // the pool is empty: the rest get 0
            }
            if (!historyReady_) {
                LogAt(log_, kHandOutName, 1020, "打开历史记录失败: %s, 文件: %s", history_.ErrorText().c_str(),
                      historyPath_.c_str());
                FailUntaken(chunk_[0].P2PID, historyFailure_);
                return false;
            }
            for (size_t c = 0; c < chunk_.size() && !stop; ++c) {
                switch (ConsiderEntry(c)) {
                case EntryOutcome::Taken:
                case EntryOutcome::Consumed:
                    break;
                case EntryOutcome::RemovalFailed:
                    stop = true; // the entries taken so far still go out
                    break;
                case EntryOutcome::LookupFailed:
                    return false;
                }
            }
        }
        return true;
    }

    // The next candidates: the served entries are the first rows of the pool (consumed ones
    // are gone), so they follow them. False when the pool could not be read to the end.
    bool ReadNextChunk()
    {
        chunk_.clear();
        rowids_.clear();
        next_.BindInt64(1, static_cast<int64_t>(firsts_.size() - taken_.size()));
        next_.BindInt64(2, static_cast<int64_t>(taken_.size()));
        int rc = RetryWhileBusy([&] {
            next_.Reset();
            return next_.Step();
        });
        while (rc == SQLITE_ROW) {
            chunk_.emplace_back();
            std::memset(&chunk_.back(), 0, sizeof chunk_.back());
            ReadPoolRow(next_, chunk_.back());
            rowids_.push_back(next_.ColumnInt64(3));
            rc = next_.Step();
        }
        next_.Reset();
        if (rc != SQLITE_DONE) {
            LogAt(log_, kHandOutName, 1012, "读取可用表失败: %s, 文件: %s", pool_.ErrorText().c_str(),
                  poolPath_.c_str());
            return false;
        }
        return true;
    }

    // Steps 3 and 4 for chunk_[c], meant for the next request without an entry.
    EntryOutcome ConsiderEntry(size_t c)
    {
        const P2pAvailInfo& entry = chunk_[c];
        const size_t req = firsts_[taken_.size()];
        SetField(results_[req].record.P2PID, entry.P2PID);

        bool recorded = false;
        if (!FindRecordOf(entry, recorded)) {
            FailOnLookup(entry);
            return EntryOutcome::LookupFailed;
        }
        recorded = recorded || TakenEarlierInCall(entry);
        // The filter hears every entry, also one already recorded (the MAC service logs it).
        const bool accepted =
            filter_ == nullptr || filter_->AcceptPoolEntry(entry, recorded ? &earlier_ : nullptr, requests_[req]);
        if (recorded || !accepted) {
            return ConsumeEntry(entry, rowids_[c], recorded) ? EntryOutcome::Consumed : EntryOutcome::RemovalFailed;
        }
        Take(entry, rowids_[c], req);
        return EntryOutcome::Taken;
    }

    // Already recorded (a hand-out cut short between its commits, or imported again)? The
    // record goes to earlier_. False when the history could not be read.
    bool FindRecordOf(const P2pAvailInfo& entry, bool& recorded)
    {
        std::memset(&earlier_, 0, sizeof earlier_);
        lookup_.BindText(1, entry.P2PID);
        const int rc = RetryWhileBusy([&] {
            lookup_.Reset();
            return lookup_.Step();
        });
        recorded = rc == SQLITE_ROW;
        if (recorded) {
            ReadHistoryRow(lookup_, type_, earlier_);
        }
        lookup_.Reset();
        return rc == SQLITE_ROW || rc == SQLITE_DONE;
    }

    // The same P2PID twice in the pool (a file without the UNIQUE constraint): the second must
    // not be recorded for another camera of this call. Its first record goes to earlier_.
    bool TakenEarlierInCall(const P2pAvailInfo& entry)
    {
        auto twin = takenIds_.find(entry.P2PID);
        if (twin == takenIds_.end()) {
            return false;
        }
        earlier_ = results_[twin->second].record;
        return true;
    }

    // Removes an entry already handed out or rejected from the pool at once.
    bool ConsumeEntry(const P2pAvailInfo& entry, int64_t rowid, bool recorded)
    {
        if (recorded) {
            LogAt(log_, kHandOutName, 1067, "%s 已分配给 %s, 从可用表中删除", entry.P2PID, earlier_.SerialNo);
        }
        remove_.BindInt64(1, rowid);
        if (CommitWithRetry(
                pool_,
                [&] {
                    const int step = remove_.Step();
                    remove_.Reset();
                    if (step != SQLITE_DONE) {
                        error_ = pool_.ErrorText();
                    }
                    return step;
                },
                error_) != SQLITE_OK) {
            LogAt(log_, kHandOutName, 1078, "删除%s失败: %s", entry.P2PID, error_.c_str());
            FailUntaken(entry.P2PID, HandOutFailure::Removal);
            return false;
        }
        return true;
    }

    // The entry becomes the record of request `req`, to be written in step 5.
    void Take(const P2pAvailInfo& entry, int64_t rowid, size_t req)
    {
        P2pHistoryInfo& record = results_[req].record;
        CopyAvailInto(record, entry);
        record.Type = type_;
        SetField(record.SerialNo, requests_[req].serialNo.c_str());
        SetField(record.UUID, requests_[req].uuid.c_str());
        SetField(record.DeviceType, requests_[req].deviceType.c_str());
        record.AllocTime = now_;
        record.UploadTime = 0;
        takenIds_.emplace(entry.P2PID, req);
        taken_.push_back(rowid);
    }

    // Step 5: every record of the call in one commit, synced. A cut after it leaves the
    // entries in both files, and step 3 finishes them on the next call. False, with every
    // taken request failed and nothing handed out, when it cannot be committed.
    bool RecordTakenEntries()
    {
        const std::string allocText = FormatDbTime(now_);
        std::vector<std::string> importTexts;
        importTexts.reserve(taken_.size());
        for (size_t k = 0; k < taken_.size(); ++k) {
            importTexts.push_back(FormatDbTime(results_[firsts_[k]].record.ImportTime));
        }
        auto insertAll = [&] {
            return StepEach(
                history_, insert_, taken_.size(),
                [&](size_t k) {
                    const size_t req = firsts_[k];
                    const P2pHistoryInfo& record = results_[req].record;
                    insert_.BindText(1, record.P2PID);
                    // The whole serial number: the services look it up whole, and a serial
                    // longer than the record's field stored cut would never be found again.
                    insert_.BindText(2, requests_[req].serialNo);
                    insert_.BindText(3, record.UUID);
                    insert_.BindText(4, record.DeviceType);
                    insert_.BindText(5, record.P2PDATA);
                    insert_.BindText(6, importTexts[k]);
                    insert_.BindText(7, allocText);
                },
                error_);
        };
        if (CommitWithRetry(history_, insertAll, error_) != SQLITE_OK) {
            FailTakenOnRecord();
            return false;
        }
        for (size_t k = 0; k < taken_.size(); ++k) {
            results_[firsts_[k]].status = StoreCode::kDone;
        }
        return true;
    }

    // Step 6: the taken rows out of the pool, in one transaction. This removal need not
    // survive a power cut (the records already keep the entries from a second camera), only
    // stay atomic: NORMAL saves syncs. Recorded means handed out, so a failure here is only
    // logged; the next call or the start-up purge removes them.
    void RemoveTakenFromPool()
    {
        pool_.Exec("PRAGMA synchronous=NORMAL");
        auto removeAll = [&] {
            return StepEach(
                pool_, remove_, taken_.size(), [&](size_t k) { remove_.BindInt64(1, taken_[k]); }, error_);
        };
        if (CommitWithRetry(pool_, removeAll, error_) != SQLITE_OK) {
            for (size_t k = 0; k < taken_.size(); ++k) {
                LogAt(log_, kHandOutName, 1151, "删除%s失败: %s", results_[firsts_[k]].record.P2PID, error_.c_str());
            }
        }
    }

    // The requests without an entry fail as one, naming `p2pid`.
    void FailUntaken(const char* p2pid, HandOutFailure why)
    {
        for (size_t k = taken_.size(); k < firsts_.size(); ++k) {
            results_[firsts_[k]].status = StoreCode::kFailed;
            results_[firsts_[k]].failure = why;
            SetField(results_[firsts_[k]].record.P2PID, p2pid);
        }
    }

    // The history could not be read for `entry`: nothing is recorded, so nothing goes out.
    void FailOnLookup(const P2pAvailInfo& entry)
    {
        LogAt(log_, kHandOutName, 1044, "查询历史记录失败: %s, P2PID: %s", history_.ErrorText().c_str(), entry.P2PID);
        FailUntaken(entry.P2PID, HandOutFailure::HistoryRead);
        for (size_t k = 0; k < taken_.size(); ++k) {
            results_[firsts_[k]].status = StoreCode::kFailed;
            results_[firsts_[k]].failure = HandOutFailure::HistoryRead;
        }
    }

    // The records could not be committed: each taken request fails, naming its entry.
    void FailTakenOnRecord()
    {
        for (size_t k = 0; k < taken_.size(); ++k) {
            P2pHistoryInfo& record = results_[firsts_[k]].record;
            LogAt(log_, kHandOutName, 1129, "写入历史记录失败: %s, P2PID: %s, SerialNo: %s", error_.c_str(),
                  record.P2PID, record.SerialNo);
            const std::string p2pid = record.P2PID;
            std::memset(&record, 0, sizeof record);
            SetField(record.P2PID, p2pid.c_str());
            results_[firsts_[k]].status = StoreCode::kFailed;
            results_[firsts_[k]].failure = HandOutFailure::Record;
        }
    }

    CMyDataInfP2p& store_;
    ILogSink& log_;
    const int type_;
    const std::vector<HandOutRequest>& requests_;
    const std::vector<size_t>& firsts_;
    std::vector<HandOutResult>& results_;
    IHandOutFilter* const filter_;
    const std::string poolPath_;
    const std::string historyPath_;
    int64_t now_ = 0; // AllocTime of every record of the call

    DbConnection pool_;
    DbStatement next_;
    DbStatement remove_;
    DbConnection history_;
    DbStatement lookup_;
    DbStatement insert_;
    bool historyReady_ = false;
    HandOutFailure historyFailure_ = HandOutFailure::None;

    std::vector<P2pAvailInfo> chunk_;
    std::vector<int64_t> rowids_;
    P2pHistoryInfo earlier_;
    std::vector<int64_t> taken_;                       // pool rowids, one per served request, in request order
    std::unordered_map<std::string, size_t> takenIds_; // P2PID -> request
    std::string error_;
};

int CMyDataInfP2p::HandOutFromPool(int type, const std::string& serialNo, const std::string& uuid,
                                   const std::string& deviceType, P2pHistoryInfo& record, IHandOutFilter* filter)
{
    std::vector<HandOutResult> results;
    HandOutBatchFromPool(type, {HandOutRequest{serialNo, uuid, deviceType}}, results, filter);
    record = results[0].record;
    return results[0].status;
}

int CMyDataInfP2p::HandOutBatchFromPool(int type, const std::vector<HandOutRequest>& requests,
                                        std::vector<HandOutResult>& results, IHandOutFilter* filter)
{
    results.assign(requests.size(), HandOutResult{});
    if (GetAvailableDbPath(type).empty() || GetHistoryDbPath(type).empty()) {
        for (auto& r : results) {
            r.status = StoreCode::kNoSuchType;
        }
        return StoreCode::kNoSuchType;
    }
    const std::vector<size_t> firsts = FirstRequestPerSerial(requests, results);
    const int handedOut = firsts.empty() ? 0 : HandOutEntries(type, requests, firsts, results, filter);
    ShareResultsWithRepeats(results);
    return handedOut;
}

int CMyDataInfP2p::HandOutEntries(int type, const std::vector<HandOutRequest>& requests,
                                  const std::vector<size_t>& firsts, std::vector<HandOutResult>& results,
                                  IHandOutFilter* filter)
{
    return HandOutRun(*this, type, requests, firsts, results, filter).Run();
}

int CMyDataInfP2p::PurgeHandedOutFromPool(int type)
{
    const std::string poolPath = GetAvailableDbPath(type);
    const std::string historyPath = GetHistoryDbPath(type);
    if (poolPath.empty() || historyPath.empty()) {
        return StoreCode::kNoSuchType;
    }
    if (!DbFileExists(poolPath) || !DbFileExists(historyPath)) {
        return 0;
    }
    // Pool before history, as in HandOutFromPool; the session takes the pool lock again.
    DbFileLock poolLock(*this, poolPath);
    DbFileLock historyLock(*this, historyPath);
    DbFileSession file(*this, poolPath);
    if (!file.IsOpen()) {
        return 0;
    }
    DbConnection& pool = file.Db();
    DbStatement attach;
    if (attach.Prepare(pool, "ATTACH DATABASE ? AS h") != SQLITE_OK) {
        return 0;
    }
    attach.BindText(1, GbkToUtf8(historyPath)); // a bound value reaches SQLite unconverted
    int rc = attach.Step();
    attach.Finalize();
    if (rc != SQLITE_DONE) {
        LogAt(Log(), "CMyDataInfP2p::PurgeHandedOutFromPool", 1184, "打开数据库失败: %s, 文件: %s",
              pool.ErrorText().c_str(), historyPath.c_str());
        return 0;
    }
    std::string error;
    // The legacy migration purges on its own thread while a service may be counting.
    if (RetryWhileBusy([&] {
            return pool.Exec("DELETE FROM main." + m_availTable + " WHERE P2PID IN (SELECT P2PID FROM h.history)",
                             &error);
        }) != SQLITE_OK) {
        LogAt(Log(), "CMyDataInfP2p::PurgeHandedOutFromPool", 1193, "执行SQL失败: %s", error.c_str());
        return 0;
    }
    int removed = sqlite3_changes(pool.Get());
    if (removed > 0) {
        LogAt(Log(), "CMyDataInfP2p::PurgeHandedOutFromPool", 1200, "type=%d, 从可用表中删除已分配的ID %d 个", type,
              removed);
    }
    return removed;
}
