/*
 * Connects the station's ID store interface to the shared PostgreSQL pool. Each operation first
 * checks the type against kTypes, then converts its requests into PgPoolStore's forms, runs them
 * under a mutex and maps the outcome to StoreCode values and P2pHistoryInfo records. Counts,
 * lookups, hand-outs, clears and searches go through link_ and store_ under use_. Imports and
 * duplicate checks go through a second link, created on first use, under longUse_. LinkChanged
 * records every reachability change and passes it to a listener, and a listener set later receives
 * the last state at once. Available counts are cached for kCountsFreshMs, and operations that
 * change the pool mark the cache stale.
 */
#include "storage/pg/PgIdStore.h"

#include "storage/FormatText.h"
#include "storage/HandOutFilter.h"
#include "storage/HistoryRowSink.h"
#include "storage/pg/PgConnection.h"

#include <algorithm>
#include <ctime>

namespace {

// The type codes with a pool and a history, as the local files have them.
constexpr int kTypes[] = {0, 1, 2, 3, 5, 6, 7, 11, 12, 13, 14, 15, 18, 4607};

// Resets the record before filling it, so any field not copied from h keeps its default value.
void ToRecord(const PgHistoryRecord& h, P2pHistoryInfo& record)
{
    record = P2pHistoryInfo{};
    SetField(record.P2PID, h.p2pid.c_str());
    SetField(record.P2PDATA, h.p2pdata.c_str());
    record.ImportTime = h.importTime;
    record.Type = h.type;
    SetField(record.SerialNo, h.serialNo.c_str());
    SetField(record.UUID, h.uuid.c_str());
    SetField(record.DeviceType, h.deviceType.c_str());
    record.AllocTime = h.allocTime;
    record.UploadTime = h.uploadTime;
}

// Formats in the process's local time zone, and returns "" when localtime_r cannot convert the
// seconds.
std::string LocalTimeText(int64_t seconds)
{
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    char text[64] = "";
    if (localtime_r(&t, &tm) != nullptr) {
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    }
    return text;
}

} // namespace

bool PgIdStore::HasType(int type)
{
    return std::find(std::begin(kTypes), std::end(kTypes), type) != std::end(kTypes);
}

PgIdStore::PgIdStore(const StorageSite& site)
    : site_(site), link_(
                       site.poolUrl, [this](bool up, const std::string& detail) { LinkChanged(up, detail); },
                       PgPoolStore::CheckSchema),
      store_(link_, site.poolStation)
{
    link_.Start();
}

PgIdStore::~PgIdStore() = default;

// Describe runs before the lock is taken. The lock guards everUp_, plainTold_, the remembered
// state and listener_, and the listener is called while it is held. everUp_ picks the wording: a
// first success reads "connected", later ones read "recovered", and a failure reads "cannot
// connect" until the link has once been up.
void PgIdStore::LinkChanged(bool up, const std::string& detail)
{
    const std::string where = link_.Describe();
    std::string line;
    std::lock_guard<std::mutex> lk(listen_);
    if (up) {
        line =
            everUp_ ? FormatText("共享号池%s已恢复连接", where.c_str()) : FormatText("已连接共享号池%s", where.c_str());
        everUp_ = true;
        LogAt(*site_.log, "PgIdStore::LinkChanged", 2, "%s", line.c_str());
        // Once per store: every reconnect would only repeat it.
        if (!plainTold_ && !link_.Encrypted()) {
            plainTold_ = true;
            LogAt(*site_.log, "PgIdStore::LinkChanged", 3, "共享号池%s的连接未加密（未使用TLS）", where.c_str());
        }
    } else {
        line = everUp_ ? FormatText("警告！！！共享号池%s连接中断，暂不分配，正在自动重连……", where.c_str())
                       : FormatText("警告！！！无法连接共享号池%s，暂不分配，正在自动重连……", where.c_str());
        LogAt(*site_.log, "PgIdStore::LinkChanged", 1, "%s（%s）", line.c_str(), detail.c_str());
    }
    // Kept so that SetReachabilityListener can replay the latest state.
    told_ = true;
    lastUp_ = up;
    lastLine_ = line;
    if (listener_) {
        listener_(up, line);
    }
}

// Under the same lock as LinkChanged, a new listener gets the last state once, then every later
// change, with no gap between them. An empty listener stops the calls.
void PgIdStore::SetReachabilityListener(ReachabilityListener listener)
{
    std::lock_guard<std::mutex> lk(listen_);
    listener_ = std::move(listener);
    if (told_ && listener_) {
        listener_(lastUp_, lastLine_);
    }
}

void PgIdStore::LogFailure(const char* operation, const std::string& detail)
{
    LogAt(*site_.log, operation, 3, "共享号池%s: %s", link_.Describe().c_str(), detail.c_str());
}

// Callers must hold longUse_. Only the call that creates the link waits for its first attempt, up
// to kConnectTimeoutMs + 1000 = 11000 ms. Once the link exists, a down link returns nullptr at
// once.
PgPoolStore* PgIdStore::LongStore()
{
    if (longStore_ != nullptr && longLink_->IsUp()) {
        return longStore_.get();
    }
    if (longLink_ == nullptr) {
        longLink_ = std::make_unique<PgLink>(site_.poolUrl, nullptr, PgPoolStore::CheckSchema);
        longStore_ = std::make_unique<PgPoolStore>(*longLink_, site_.poolStation);
        longLink_->Start();
        longLink_->WaitFirstAttempt(PgConnection::kConnectTimeoutMs + 1000);
    }
    // Down: it reconnects by itself; this operation fails, the next one may find it up.
    return longLink_->IsUp() ? longStore_.get() : nullptr;
}

int PgIdStore::GetAvailableNum(int type)
{
    if (!HasType(type)) {
        return 0;
    }
    // The windows ask for every type every few seconds: one query answers them all for a while.
    std::lock_guard<std::mutex> lk(use_);
    const auto now = std::chrono::steady_clock::now();
    // A failed query leaves countsValid_ as it was, so the next call retries. For this call it
    // answers 0.
    if (!countsValid_ || now - countsAt_ >= std::chrono::milliseconds(kCountsFreshMs)) {
        std::vector<std::pair<int, int64_t>> counts;
        if (store_.AvailableCounts(counts) != PgPoolStore::Outcome::Ok) {
            return 0;
        }
        counts_.clear();
        for (const auto& [t, n] : counts) {
            counts_[t] = n;
        }
        countsAt_ = now;
        countsValid_ = true;
    }
    auto it = counts_.find(type);
    // Types missing from the answer count 0. A count above INT32_MAX reports INT32_MAX, and a
    // negative one reports 0.
    return it == counts_.end() ? 0 : static_cast<int>(std::clamp<int64_t>(it->second, 0, INT32_MAX));
}

// found gets one entry per serial: kDone, kNone, kLookupFailed or kNoSuchType. For example, with 3
// serials of which 2 are stored, the result is 2.
int PgIdStore::GetHistoriesFromDb_bySN(int type, const std::vector<std::string>& serialNos,
                                       std::vector<P2pHistoryInfo>& records, std::vector<int>& found)
{
    records.assign(serialNos.size(), P2pHistoryInfo{});
    if (!HasType(type)) {
        found.assign(serialNos.size(), StoreCode::kNoSuchType);
        return StoreCode::kNoSuchType;
    }
    found.assign(serialNos.size(), StoreCode::kNone);
    std::vector<PgHistoryRecord> rows;
    std::vector<bool> have;
    std::lock_guard<std::mutex> lk(use_);
    const PgPoolStore::Outcome outcome = store_.HistoriesBySerial(type, serialNos, rows, have);
    if (outcome != PgPoolStore::Outcome::Ok) {
        // Not "not found": the camera may have had an identity.
        found.assign(serialNos.size(), kLookupFailed);
        // Other outcomes that are not Ok still report kLookupFailed, but write no log line.
        if (outcome == PgPoolStore::Outcome::Failed) {
            LogFailure("PgIdStore::GetHistoriesFromDb_bySN", store_.LastError());
        }
        return kLookupFailed;
    }
    int n = 0;
    for (size_t i = 0; i < serialNos.size(); ++i) {
        if (have[i]) {
            ToRecord(rows[i], records[i]);
            found[i] = StoreCode::kDone;
            ++n;
        }
    }
    return n;
}

int PgIdStore::HandOutBatchFromPool(int type, const std::vector<HandOutRequest>& requests,
                                    std::vector<HandOutResult>& results, IHandOutFilter* filter)
{
    results.assign(requests.size(), HandOutResult{});
    if (!HasType(type)) {
        for (HandOutResult& r : results) {
            r.status = StoreCode::kNoSuchType;
        }
        return StoreCode::kNoSuchType;
    }
    std::vector<PgHandOutRequest> asked;
    asked.reserve(requests.size());
    for (const HandOutRequest& r : requests) {
        asked.push_back({r.serialNo, r.uuid, r.deviceType});
    }
    // The services hand the shared pool no filter: the database keeps each identity once.
    (void)filter;
    std::vector<PgHandOutResult> got;
    std::lock_guard<std::mutex> lk(use_);
    const PgPoolStore::Outcome outcome = store_.HandOutBatch(type, asked, got);
    // Marked stale whatever the outcome.
    countsValid_ = false;
    if (outcome == PgPoolStore::Outcome::Failed) {
        LogFailure("PgIdStore::HandOutBatchFromPool", store_.LastError());
    }
    int handedOut = 0;
    for (size_t i = 0; i < requests.size(); ++i) {
        HandOutResult& r = results[i];
        // repeatOf is only taken from got when got has one result per request; otherwise it is -1.
        r.repeatOf = got.size() == requests.size() ? got[i].repeatOf : -1;
        if (outcome != PgPoolStore::Outcome::Ok) {
            r.status = StoreCode::kFailed;
            r.failure = HandOutFailure::SharedPool;
            continue;
        }
        switch (got[i].status) {
        case PgHandOutResult::Status::HandedOut:
        case PgHandOutResult::Status::Known: // recorded before, by any station: the same identity
            r.status = StoreCode::kDone;
            r.recorded = got[i].status == PgHandOutResult::Status::Known;
            ToRecord(got[i].record, r.record);
            // Only fresh hand-outs that repeat no earlier request are counted. For example, the
            // results HandedOut, Known, and HandedOut with repeatOf 0 give 1.
            handedOut += got[i].status == PgHandOutResult::Status::HandedOut && r.repeatOf < 0 ? 1 : 0;
            break;
        case PgHandOutResult::Status::Empty:
            r.status = StoreCode::kNone;
            break;
        case PgHandOutResult::Status::Busy:
            r.status = StoreCode::kFailed;
            r.failure = HandOutFailure::Busy;
            break;
        case PgHandOutResult::Status::Failed:
            r.status = StoreCode::kFailed;
            r.failure = HandOutFailure::SharedPool;
            break;
        }
    }
    return handedOut;
}

void PgIdStore::CheckP2pIDsBeforeImport(int type, const std::vector<std::string>& ids, std::vector<bool>& found)
{
    // Every entry stays false when the type is unknown or the check cannot run.
    found.assign(ids.size(), false);
    if (!HasType(type)) {
        return;
    }
    std::lock_guard<std::mutex> lk(longUse_);
    PgPoolStore* store = LongStore();
    // Unchecked, the write still skips what the shared pool or history holds (the database
    // refuses an identity in both); only the operator's question is missed.
    if (store == nullptr) {
        LogFailure("PgIdStore::CheckP2pIDsBeforeImport", "not connected");
    } else if (store->FindDuplicates(type, ids, found) != PgPoolStore::Outcome::Ok) {
        LogFailure("PgIdStore::CheckP2pIDsBeforeImport", store->LastError());
        found.assign(ids.size(), false);
    }
}

// leaveOut goes to Import unchanged. Locks are taken in the order longUse_, then use_. The return
// value is the stored count, narrowed to int.
int PgIdStore::ImportAvailableToDb(int type, const std::vector<ImportEntry>& entries, const std::vector<bool>* leaveOut)
{
    if (!HasType(type)) {
        return StoreCode::kNoSuchType;
    }
    std::vector<PgImportEntry> rows;
    rows.reserve(entries.size());
    for (const ImportEntry& e : entries) {
        rows.push_back({e.p2pid, e.data});
    }
    std::lock_guard<std::mutex> lk(longUse_);
    PgPoolStore* store = LongStore();
    int64_t stored = 0;
    if (store == nullptr) {
        LogFailure("PgIdStore::ImportAvailableToDb", "not connected");
        return kImportFailed;
    }
    if (store->Import(type, rows, leaveOut, stored) != PgPoolStore::Outcome::Ok) {
        LogFailure("PgIdStore::ImportAvailableToDb", store->LastError());
        return kImportFailed;
    }
    {
        // Held only long enough to mark the counts stale, and only after a successful import.
        std::lock_guard<std::mutex> counts(use_);
        countsValid_ = false;
    }
    return static_cast<int>(stored);
}

// Returns kDone or kNone, not the number of rows removed. The counts are marked stale before the
// clear, even if it fails.
int PgIdStore::ClearAvailableDB(int type)
{
    if (!HasType(type)) {
        return StoreCode::kNoSuchType;
    }
    std::lock_guard<std::mutex> lk(use_);
    int64_t removed = 0;
    countsValid_ = false;
    if (store_.Clear(type, removed) != PgPoolStore::Outcome::Ok) {
        LogFailure("PgIdStore::ClearAvailableDB", store_.LastError());
        return StoreCode::kNone;
    }
    return StoreCode::kDone;
}

int PgIdStore::SearchHistoryFromDb(int type, const std::string& keyword, IHistoryRowSink& sink)
{
    if (!HasType(type)) {
        return StoreCode::kNoSuchType;
    }
    // A sink already past kSearchSkipAbove is left as it is, and no query runs.
    if (sink.RowCount() > kSearchSkipAbove) {
        return StoreCode::kNone;
    }
    std::vector<PgHistoryRecord> rows;
    {
        std::lock_guard<std::mutex> lk(use_);
        // Enough to pass the stop, as the files' search appends the row that passes it.
        if (store_.SearchHistory(type, keyword, kSearchStopAbove + 1 - sink.RowCount(), rows) !=
            PgPoolStore::Outcome::Ok) {
            LogFailure("PgIdStore::SearchHistoryFromDb", store_.LastError());
            return StoreCode::kNone;
        }
    }
    // use_ has been released by now, so appending to the sink runs without it. The columns are ID,
    // serial, UUID, device type, local allocation time and a running number, which starts at 1 in
    // each call.
    std::vector<std::string> texts(6);
    P2pHistoryInfo record;
    int appended = 0;
    for (const PgHistoryRecord& h : rows) {
        ToRecord(h, record);
        texts = {h.p2pid, h.serialNo, h.uuid, h.deviceType, LocalTimeText(h.allocTime), std::to_string(++appended)};
        sink.AppendRow(texts, record);
        // Stops after the row that takes the sink past the stop, the same way the files' search
        // does.
        if (sink.RowCount() > kSearchStopAbove) {
            break;
        }
    }
    // kDone when at least one row was appended, otherwise kNone.
    return appended > 0 ? StoreCode::kDone : StoreCode::kNone;
}
