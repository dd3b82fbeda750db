#pragma once

#include "storage/P2pRecords.h"

#include <deque>
#include <string>

// The hand-outs answered in this run, oldest first, at most 1000. A camera found here is
// answered again without touching the databases. Each record keeps the whole serial number
// beside it: the record's field holds 63 bytes, and a longer serial compared cut would never
// be recognised again.
struct RunRecord {
    P2pHistoryInfo record;
    std::string serial; // whole
};

class RunList {
public:
    static constexpr size_t kMaxRecords = 1000;

    // The oldest record of that type and serial (whole text, exact bytes), or nullptr.
    const RunRecord* FindInRunList(int type, const std::string& serial) const;
    // The oldest record whose P2PID is exactly that text, or nullptr.
    const RunRecord* FindInRunListByP2pid(const std::string& p2pid) const;
    // Appends; drops the oldest beyond 1000.
    void PushRunList(const P2pHistoryInfo& record, const std::string& serial);
    size_t Size() const { return entries_.size(); }

private:
    std::deque<RunRecord> entries_;
};
