#pragma once

struct P2pAvailInfo;
struct P2pHistoryInfo;
struct HandOutRequest;

// The caller's say on each pool entry IIdStore::HandOutBatchFromPool takes.
class IHandOutFilter {
public:
    virtual ~IHandOutFilter() = default;
    // `entry` is the next pool entry, meant for `request`. `earlier` is the history record that
    // already holds its P2PID (or the record of an earlier request of the same batch that
    // took an entry with the same P2PID), or nullptr. Return true to hand the entry out, false to
    // consume it: removed from the pool, never recorded, and the next entry is tried. An entry
    // with an earlier record is consumed whatever the answer, so it never reaches a second
    // camera. In the SQLite files it is called with no transaction open and the pool and
    // history locks held by this thread; it may call other operations of the same store.
    virtual bool AcceptPoolEntry(const P2pAvailInfo& entry, const P2pHistoryInfo* earlier,
                                 const HandOutRequest& request) = 0;
};
