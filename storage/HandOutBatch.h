#pragma once

#include "storage/P2pRecords.h"
#include "storage/StoreCodes.h"

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// One camera of a hand-out (IIdStore::HandOutBatchFromPool).
struct HandOutRequest {
    std::string serialNo; // stored whole
    std::string uuid;
    std::string deviceType;
};

// Why a request got -1.
enum class HandOutFailure {
    None,
    Record,      // its record could not be written (or the history not even opened)
    HistoryRead, // the look-up of an entry in the history failed
    Removal,     // an entry already handed out or rejected could not be removed from the pool
    SharedPool,  // the shared pool's transaction did not commit (refused, timed out, link lost)
    Busy,        // the shared pool's last entries are being handed out at other stations
};

// What one request of a hand-out got.
struct HandOutResult {
    // StoreCode::kDone (1): handed out, `record` filled; kNone (0): the pool is empty or cannot
    // be read; kFailed (-1): the entry meant for it could not be looked up, recorded or removed
    // (record.P2PID names it, `failure` tells which; nothing handed out); kNoSuchType (-99):
    // type code without a pool.
    int status = StoreCode::kNone;
    HandOutFailure failure = HandOutFailure::None; // with -1: which step failed
    // The earlier request of the same batch with the same serial number, whose result this
    // one shares (a camera that asked twice gets one identity); -1 for the first.
    int repeatOf = -1;
    // kDone with the camera's record from before, nothing handed out now: a store whose
    // hand-out looks the cameras up itself (the shared pool, in the hand-out's transaction).
    bool recorded = false;
    P2pHistoryInfo record{};
};

// A camera that asks twice in one batch gets one identity, in every store: one request per
// serial number takes one, a later request with the same serial number gets repeatOf (the
// first's index) and, once the batch is done, the first's result. Returns the first requests'
// indexes, in order.
template <class Request, class Result>
std::vector<size_t> FirstRequestPerSerial(const std::vector<Request>& requests, std::vector<Result>& results)
{
    std::vector<size_t> firsts;
    std::unordered_map<std::string_view, size_t> bySerial;
    for (size_t i = 0; i < requests.size(); ++i) {
        auto [it, fresh] = bySerial.emplace(requests[i].serialNo, i);
        if (fresh) {
            firsts.push_back(i);
        } else {
            results[i].repeatOf = static_cast<int>(it->second);
        }
    }
    return firsts;
}

template <class Result> void ShareResultsWithRepeats(std::vector<Result>& results)
{
    for (Result& r : results) {
        if (r.repeatOf >= 0) {
            const Result& first = results[static_cast<size_t>(r.repeatOf)];
            r.status = first.status;
            if constexpr (requires { r.failure; }) {
                r.failure = first.failure;
            }
            r.record = first.record;
        }
    }
}
