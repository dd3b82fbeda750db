#include "idservice/RunList.h"

#include <cstring>

const RunRecord* RunList::FindInRunList(int type, const std::string& serial) const
{
    for (const RunRecord& e : entries_) {
        if (e.record.Type == type && e.serial == serial) {
            return &e;
        }
    }
    return nullptr;
}

const RunRecord* RunList::FindInRunListByP2pid(const std::string& p2pid) const
{
    for (const RunRecord& e : entries_) {
        if (p2pid == e.record.P2PID) {
            return &e;
        }
    }
    return nullptr;
}

void RunList::PushRunList(const P2pHistoryInfo& record, const std::string& serial)
{
    entries_.push_back({record, serial});
    while (entries_.size() > kMaxRecords) {
        entries_.pop_front();
    }
}
