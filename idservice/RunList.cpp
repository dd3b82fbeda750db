/*
 * Keeps this run's hand-outs in a deque, oldest first, with a hash index from a type-and-serial
 * key to each record's sequence number. A record's position in the deque is its sequence number
 * minus first_, and first_ rises by one for each record dropped from the front.
 */
#include "idservice/RunList.h"

std::string RunList::Key(int type, const std::string& serial)
{
    // The int's raw sizeof(int) bytes form a fixed-width prefix, so different types never produce
    // the same key for any serial.
    std::string key(reinterpret_cast<const char*>(&type), sizeof(type));
    key += serial;
    return key;
}

const RunRecord* RunList::FindInRunList(int type, const std::string& serial) const
{
    auto it = index_.find(Key(type, serial));
    return it == index_.end() ? nullptr : &entries_[static_cast<size_t>(it->second - first_)];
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

std::unordered_map<std::string, std::string> RunList::SerialsByP2pid() const
{
    std::unordered_map<std::string, std::string> serials;
    for (const RunRecord& e : entries_) {
        serials.emplace(e.record.P2PID, e.serial); // the oldest stays
    }
    return serials;
}

void RunList::PushRunList(const P2pHistoryInfo& record, const std::string& serial)
{
    index_[Key(record.Type, serial)] = first_ + entries_.size();
    entries_.push_back({record, serial});
    while (entries_.size() > kMaxRecords) {
        auto it = index_.find(Key(entries_.front().record.Type, entries_.front().serial));
        // The index entry is erased only when it still names the front record, so a key that
        // points at a newer record survives.
        if (it != index_.end() && it->second == first_) {
            index_.erase(it);
        }
        entries_.pop_front();
        ++first_;
    }
}
