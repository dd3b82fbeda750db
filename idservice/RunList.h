#pragma once

#include "storage/P2pRecords.h"

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

// One hand-out of this run with the whole serial number: the record's field holds 63 bytes,
// and a longer serial compared cut would never be recognised again.
struct RunRecord {
    P2pHistoryInfo record;
    std::string serial;
};

// The hand-outs answered in this run, oldest first, at most 1000. A camera found here is
// answered again without touching the databases.
class RunList {
public:
    static constexpr size_t kMaxRecords = 1000;

    // The record of that type and serial (whole text, exact bytes), or nullptr.
    const RunRecord* FindInRunList(int type, const std::string& serial) const;
    // The oldest record whose P2PID is exactly that text, or nullptr.
    const RunRecord* FindInRunListByP2pid(const std::string& p2pid) const;
    // Each P2PID with the whole serial of the record FindInRunListByP2pid finds: a copy for
    // the storage worker.
    std::unordered_map<std::string, std::string> SerialsByP2pid() const;
    // Appends; drops the oldest beyond 1000. A type and serial already in the list is never
    // pushed again (it is found first), so each key names one record.
    void PushRunList(const P2pHistoryInfo& record, const std::string& serial);
    size_t Size() const { return entries_.size(); }

private:
    static std::string Key(int type, const std::string& serial);

    std::deque<RunRecord> entries_;
    // Every request looks here first; a walk over 1000 records of 4.5 KB each costs more than
    // the rest of the decision.
    std::unordered_map<std::string, uint64_t> index_; // key -> sequence number of the record
    uint64_t first_ = 0;                              // sequence number of entries_.front()
};
