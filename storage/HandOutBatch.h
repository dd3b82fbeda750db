#pragma once

#include "storage/P2pRecords.h"

#include <string>

// One camera of a hand-out (CMyDataInfP2p::HandOutBatchFromPool).
struct HandOutRequest {
    std::string serialNo; // stored whole
    std::string uuid;
    std::string deviceType;
};

// What one request of a hand-out got.
struct HandOutResult {
    // 1: handed out, `record` filled; 0: the pool is empty or cannot be read; -1: the entry
    // meant for it could not be recorded or removed (record.P2PID names it; nothing handed
    // out); -99: type code without files.
    int status = 0;
    // The earlier request of the same batch with the same serial number, whose result this
    // one shares (a camera that asked twice gets one identity); -1 for the first.
    int repeatOf = -1;
    P2pHistoryInfo record{};
};
