/*
 * Decides where each request of a batch gets its identity from, in three passes that
 * DecideHandOuts runs in order. DecideFromRunList marks repeats within the batch, answers cameras
 * already served in this run, and groups the rest by type into StoreWork. DecideFromStore checks
 * each group's history and hands out pool entries to cameras without one. DecideRepeats then
 * copies each first request's outcome to its repeats. FailedHandOutText turns a failed decision
 * into its warning text.
 */
#include "idservice/HandOutDecision.h"

#include "idservice/RunList.h"
#include "storage/FormatText.h"
#include "storage/IdStore.h"

#include <map>
#include <string>

void DecideFromRunList(const RunList& runs, const std::vector<ServiceRequest>& batch,
                       std::vector<HandOutDecision>& decisions, StoreWork& work)
{
    // Resets the decisions and the work so their indexes line up with the batch, whatever the
    // caller passed in.
    decisions.assign(batch.size(), HandOutDecision{});
    work = StoreWork{};
    std::map<int, size_t> slotOf; // type -> index into work
    // The key is type and serial together. For example, in the batch [(1,A),(1,A),(2,A)], index 1
    // becomes a repeat of 0 while index 2 is a separate request.
    std::map<std::pair<int, std::string>, size_t> firstOf;
    for (size_t i = 0; i < batch.size(); ++i) {
        const ServiceRequest& r = batch[i];
        HandOutDecision& d = decisions[i];
        auto [it, fresh] = firstOf.emplace(std::make_pair(r.type, r.req.serial), i);
        if (!fresh) {
            d.repeatOf = static_cast<int>(it->second);
            continue;
        }
        if (const RunRecord* known = runs.FindInRunList(r.type, r.req.serial)) {
            d.source = HandOutDecision::Source::RunList;
            d.status = StoreCode::kDone;
            d.record = known->record;
            continue;
        }
        // Slots follow the order in which each type first appears, and every slot lists its
        // requests in batch order.
        auto [slot, added] = slotOf.emplace(r.type, work.types.size());
        if (added) {
            work.types.push_back(r.type);
            work.requests.emplace_back();
        }
        work.requests[slot->second].push_back(i);
    }
}

void DecideFromStore(IIdStore& storage, const std::vector<ServiceRequest>& batch, const StoreWork& work,
                     std::vector<HandOutDecision>& decisions, const std::function<IHandOutFilter*(int type)>& filterFor)
{
    std::vector<std::string> serials;
    std::vector<P2pHistoryInfo> records;
    std::vector<int> found;
    std::vector<HandOutRequest> requests;
    std::vector<size_t> requestOf;
    std::vector<HandOutResult> results;
    bool failed = false;
    for (size_t slot = 0; slot < work.types.size(); ++slot) {
        const int type = work.types[slot];
        const std::vector<size_t>& list = work.requests[slot];
        serials.clear();
        for (size_t i : list) {
            serials.push_back(batch[i].req.serial);
        }
        if (storage.HandOutLooksUpCameras()) {
            // The history step is skipped here; the hand-out itself reports recorded cameras
            // through results[k].recorded.
            found.assign(list.size(), StoreCode::kNone); // the hand-out answers recorded cameras
        } else {
            storage.GetHistoriesFromDb_bySN(type, serials, records, found);
        }
        requests.clear();
        requestOf.clear();
        for (size_t k = 0; k < list.size(); ++k) {
            HandOutDecision& d = decisions[list[k]];
            // A failed history lookup is kept as a History decision with the failed status, so no
            // pool entry is taken for that camera.
            if (found[k] == StoreCode::kDone || found[k] == IIdStore::kLookupFailed) {
                d.source = HandOutDecision::Source::History;
                d.status = found[k];
                d.record = records[k];
                failed = failed || found[k] == IIdStore::kLookupFailed;
                continue;
            }
            const IdApplyRequest& req = batch[list[k]].req;
            requests.push_back({req.serial, req.uuid, req.deviceType});
            requestOf.push_back(list[k]);
        }
        if (requests.empty()) {
            continue;
        }
        // The filter is asked for per type; without filterFor, the pool is used unfiltered.
        storage.HandOutBatchFromPool(type, requests, results, filterFor ? filterFor(type) : nullptr);
        for (size_t k = 0; k < requestOf.size(); ++k) {
            HandOutDecision& d = decisions[requestOf[k]];
            d.source = results[k].recorded ? HandOutDecision::Source::History : HandOutDecision::Source::Pool;
            d.status = results[k].status;
            d.failure = results[k].failure;
            d.record = results[k].record;
            failed = failed || d.status == StoreCode::kFailed;
        }
    }
    // The outage flag is only set when some request failed and the store reports itself
    // unreachable. Repeats are left out here because DecideRepeats copies the flag from their
    // first request.
    if (failed && storage.Unreachable()) {
        for (HandOutDecision& d : decisions) {
            d.unreachable = d.status == StoreCode::kFailed && d.repeatOf < 0;
        }
    }
}

void DecideRepeats(std::vector<HandOutDecision>& decisions)
{
    for (HandOutDecision& d : decisions) {
        if (d.repeatOf < 0) {
            continue;
        }
        // repeatOf always points to an earlier index whose own repeatOf is negative, so that
        // decision is already final.
        const HandOutDecision& first = decisions[static_cast<size_t>(d.repeatOf)];
        d.status = first.status;
        d.failure = first.failure;
        d.record = first.record;
        d.unreachable = first.unreachable;
        // Once the first has its identity it is in the run list, where the repeat finds it.
        d.source = first.status == StoreCode::kDone ? HandOutDecision::Source::RunList : first.source;
    }
}

void DecideHandOuts(IIdStore& storage, const RunList& runs, const std::vector<ServiceRequest>& batch,
                    std::vector<HandOutDecision>& decisions, const std::function<IHandOutFilter*(int type)>& filterFor)
{
    StoreWork work;
    DecideFromRunList(runs, batch, decisions, work);
    DecideFromStore(storage, batch, work, decisions, filterFor);
    DecideRepeats(decisions);
}

std::string FailedHandOutText(const HandOutDecision& decision, const std::string& serial)
{
    // A History source means the camera's record could not be read; every other failure names the
    // pool entry involved.
    if (decision.source == HandOutDecision::Source::History) {
        return FormatText("警告！！！查询CameraID %s的分配记录失败！暂不分配!", serial.c_str());
    }
    const char* p2pid = decision.record.P2PID;
    switch (decision.failure) {
    case HandOutFailure::Removal:
        return FormatText("警告！！！删除%s失败！将分配给CameraID %s, 暂不分配!", p2pid, serial.c_str());
    case HandOutFailure::SharedPool:
        return FormatText("警告！！！共享号池分配失败！CameraID %s, 暂不分配!", serial.c_str());
    case HandOutFailure::HistoryRead:
        return FormatText("警告！！！查询%s的分配记录失败！将分配给CameraID %s, 暂不分配!", p2pid, serial.c_str());
    // Any other failure kind, including a failed save, gets the save-failure text.
    default:
        return FormatText("警告！！！保存%s的分配记录失败！将分配给CameraID %s, 暂不分配!", p2pid, serial.c_str());
    }
}
