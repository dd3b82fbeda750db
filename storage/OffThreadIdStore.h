#pragma once

#include "storage/IdStore.h"

#include <functional>

// A store's calls made through a runner that carries them off the calling thread, for a window
// whose store may wait on the network (the shared pool): the window hands its way of waiting
// (app/ui/QtKeepAlive.h), so it repaints and its services answer meanwhile. Rows a search
// finds reach the sink on the calling thread, after the search.
class OffThreadIdStore final : public IIdStore {
public:
    // run: runs the work elsewhere and returns when it has ended.
    using Runner = std::function<void(const std::function<void()>& work)>;
    OffThreadIdStore(IIdStore& store, Runner run) : store_(store), run_(std::move(run)) {}

    void PrepareTypeFiles(int type) override;
    void CheckTypeFiles(int type) override;
    std::string PoolFileToWatch(int type) const override { return store_.PoolFileToWatch(type); }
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

    std::string SharedPoolName() const override { return store_.SharedPoolName(); }
    bool HandOutLooksUpCameras() const override { return store_.HandOutLooksUpCameras(); }
    bool Unreachable() const override { return store_.Unreachable(); }
    void SetReachabilityListener(ReachabilityListener listener) override
    {
        store_.SetReachabilityListener(std::move(listener));
    }

private:
    template <class Call> auto Run(Call call)
    {
        decltype(call()) result{};
        run_([&] { result = call(); });
        return result;
    }

    IIdStore& store_;
    Runner run_;
};
