#pragma once

#include "storage/pg/PgPoolStore.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class CMyDataInfP2p;

// Moving one ID type of a station's local files (CMyDataInfP2p) into the shared database: the
// history first, so that an entry both handed out and still in the local pool (a hand-out cut
// between its two commits) counts as handed out, then the pool. The local files are read, never
// changed beyond the schema check every program runs on them. Run again, it doubles nothing.
struct PgMoveInReport {
    bool hasFiles = false; // a local pool or history file of the type exists
    int64_t records = 0;   // local history records
    int64_t recorded = 0;  // ... now in the shared history (fromPool of them taken out of its pool)
    int64_t fromPool = 0;
    int64_t alreadyThere = 0;
    int64_t entries = 0;   // local pool entries
    int64_t pooled = 0;    // ... now in the shared pool
    int64_t inPool = 0;    // ... that the shared pool had already
    int64_t handedOut = 0; // ... handed out already (shared history or set aside)
    // Records the shared history cannot take (CameraTaken, IdentityTaken), set aside.
    std::vector<std::pair<PgHistoryRecord, PgMoveIn>> setAside;
    // Empty when the whole type was moved in; else what stopped it (what was written stays:
    // running again goes on).
    std::string error;
};

// Records and entries are written in batches of this size (memory, and one transaction each).
constexpr size_t kMoveInBatch = 10000;

PgMoveInReport MoveTypeIn(PgPoolStore& store, CMyDataInfP2p& files, int type);
