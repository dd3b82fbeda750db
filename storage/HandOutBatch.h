#pragma once

#include "storage/P2pRecords.h"
#include "storage/StoreCodes.h"

#include <string>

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
