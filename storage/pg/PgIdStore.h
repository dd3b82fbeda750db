#pragma once

#include "storage/IdStore.h"
#include "storage/StorageSite.h"
#include "storage/pg/PgLink.h"
#include "storage/pg/PgPoolStore.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

// The ID pools and histories of the factory's shared pool (PgPoolStore) behind IIdStore, for
// the services, the imports, the clears, the record query and benchmate-pool: what MakeIdStore
// gives when the site names a pool URL. Every call may wait on the network (a hand-out about
// 50 ms, at most the statement time-out or the 5 s in which a dead link is noticed), so the
// station makes them off the window's thread.
//
// The link connects on a thread of its own and reconnects by itself; while it is down every
// call fails at once (as the files' failure codes: kLookupFailed, -1 with HandOutFailure::
// SharedPool, kImportFailed, 0), the pane hears the outage once through the listener and the
// debug log gets one line. Imports and duplicate checks run on a second connection, opened at
// the first and kept, so that they never hold up the hand-outs.
class PgIdStore final : public IIdStore {
public:
    explicit PgIdStore(const StorageSite& site);
    ~PgIdStore() override;

    void PrepareTypeFiles(int type) override {}
    void CheckTypeFiles(int type) override {}
    std::string PoolFileToWatch(int type) const override { return {}; }
    int GetAvailableNum(int type) override;
    int GetHistoriesFromDb_bySN(int type, const std::vector<std::string>& serialNos,
                                std::vector<P2pHistoryInfo>& records, std::vector<int>& found) override;
    int HandOutBatchFromPool(int type, const std::vector<HandOutRequest>& requests, std::vector<HandOutResult>& results,
                             IHandOutFilter* filter = nullptr) override;
    void CheckP2pIDsBeforeImport(int type, const std::vector<std::string>& ids, std::vector<bool>& found) override;
    int ImportAvailableToDb(int type, const std::vector<ImportEntry>& entries,
                            const std::vector<bool>* leaveOut = nullptr) override;
    int ClearAvailableDB(int type) override;
    int SearchHistoryFromDb(int type, const std::string& keyword, IHistoryRowSink& sink) override;

    std::string SharedPoolName() const override { return link_.Describe(); }
    bool HandOutLooksUpCameras() const override { return true; }
    bool Unreachable() const override { return !link_.IsUp(); }
    void SetReachabilityListener(ReachabilityListener listener) override;

    // The type codes with a pool and a history, as the local files have them.
    static bool HasType(int type);

private:
    void LinkChanged(bool up, const std::string& detail);
    // The second connection, for imports and duplicate checks; nullptr when it cannot be had.
    PgPoolStore* LongStore();
    void LogFailure(const char* operation, const std::string& detail);

    StorageSite site_;
    // Before the link, so that they outlive its thread, which calls LinkChanged.
    std::mutex listen_;
    ReachabilityListener listener_;
    bool everUp_ = false;
    bool told_ = false;
    bool lastUp_ = false;
    bool plainTold_ = false; // the debug log has said the link is not encrypted
    std::string lastLine_;

    PgLink link_;
    std::mutex use_; // one operation at a time on store_ (its LastError), and the counts below
    PgPoolStore store_;
    static constexpr int kCountsFreshMs = 1000;
    std::map<int, int64_t> counts_;
    std::chrono::steady_clock::time_point countsAt_;
    bool countsValid_ = false;

    std::mutex longUse_;
    std::unique_ptr<PgLink> longLink_;
    std::unique_ptr<PgPoolStore> longStore_;
};
