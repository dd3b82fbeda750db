#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class PgConnection;
class PgLink;
class PgResult;

// The ID pools and hand-out histories of a factory, shared by every station, in PostgreSQL
// (tables of PgSchema, docs/storage.md). The same operations as the local files, for the ID
// services, the imports, the clears, the record query and moving in; the rules that the local
// files keep by one process at a time hold here for any number of stations and are enforced by
// the database: one row per identity key of a type (ASCII case ignored; the uid of a Tuya line,
// the address of a MAC line), so an identity is in the pool or in the history, never both, and
// recorded once; a (type, serial number) once.
//
// Texts are the station's bytes (GBK) and are stored and returned exactly. Times are seconds
// since 1970 UTC. No operation waits for a reconnect: while the link is down it returns
// Outcome::Down at once.

struct PgPoolEntry {
    int64_t importIndex = 0;
    std::string p2pid;
    std::string p2pdata;
    int64_t importTime = 0;
};

struct PgHistoryRecord {
    int type = 0;
    std::string p2pid;
    std::string p2pdata;
    std::string serialNo;
    std::string uuid;
    std::string deviceType;
    int64_t importTime = 0;
    int64_t allocTime = 0;
    int64_t uploadTime = 0; // 0 when absent
    std::string station;    // who handed it out
};

struct PgHandOutRequest {
    std::string serialNo;
    std::string uuid;
    std::string deviceType;
};

struct PgHandOutResult {
    enum class Status {
        HandedOut, // a new identity, recorded durably: the camera may be answered
        Known,     // the camera already had one (this station or another): `record`
        Empty,     // the pool of the type has no entry left for it
        Busy,      // the entries left are being handed out by other stations: ask again
        Failed,    // nothing handed out (the batch's Outcome says why)
    };
    Status status = Status::Failed;
    // The earlier request of the batch with the same serial number, whose result this one
    // shares; -1 for the first.
    int repeatOf = -1;
    PgHistoryRecord record;
};

struct PgImportEntry {
    std::string p2pid;
    std::string p2pdata;
};

// What moving one local history record in did.
enum class PgMoveIn {
    Inserted,         // recorded
    InsertedFromPool, // recorded, and taken out of the shared pool where it waited
    AlreadyThere,     // the same identity for the same camera is recorded already
    IdentityTaken,    // the identity is recorded for another camera
    CameraTaken,      // the camera is recorded with another identity
};
// CameraTaken and IdentityTaken records are kept in benchmate_set_aside (docs/storage.md):
// their identity leaves the shared pool and is never handed out or imported again.

// What moving one local pool entry in did.
enum class PgPoolMoveIn {
    Inserted,  // now in the shared pool
    InPool,    // the shared pool has it already (ASCII case aside), also twice in the batch
    HandedOut, // handed out already (the shared history, or set aside): left out
};

// Where an identity stands in the shared table (after a restore: was it handed out since?).
struct PgIdentityState {
    enum class State { Unknown, Pool, HandedOut, SetAside };
    State state = State::Unknown;
    std::string serialNo; // HandedOut: whose
};

// One clear of a pool, as benchmate_pool_clears keeps it.
struct PgClearRecord {
    int type = 0;
    std::string station;
    std::string login;
    int64_t clearedAt = 0;
    int64_t removed = 0;
};

class PgPoolStore {
public:
    enum class Outcome {
        Ok,
        Down,   // no connection, or it broke during the operation: nothing was changed
        Failed, // the server refused or timed out (LastError): nothing was changed
    };

    // station: this station's name, recorded with each of its hand-outs.
    PgPoolStore(PgLink& link, std::string station);

    // For PgLink's setup: the database holds this program's tables (PgSchema::kVersion).
    static bool CheckSchema(PgConnection& db, std::string* error);

    bool Ready() const;
    // The server's or libpq's message of the last Failed or Down.
    const std::string& LastError() const { return lastError_; }

    Outcome AvailableCount(int type, int64_t& count);
    // Every type's count in one query, from the pool's running counts (cheap at any size).
    Outcome AvailableCounts(std::vector<std::pair<int, int64_t>>& counts);
    // found[i]: records[i] is the record of serialNos[i].
    Outcome HistoriesBySerial(int type, const std::vector<std::string>& serialNos,
                              std::vector<PgHistoryRecord>& records, std::vector<bool>& found);
    // The record of exactly this ID.
    Outcome HistoryByP2pid(int type, const std::string& p2pid, PgHistoryRecord& record, bool& found);

    // Gives each request an identity in one call of the database's benchmate_hand_out (one
    // round trip, one transaction): a camera that has one (recorded by any station, also
    // meanwhile) gets it again; the others take pool entries in import order, skipping entries
    // another station is handing out (Busy when only such entries are left), and their records
    // are committed before this returns. On Down or Failed every result is Failed and nothing
    // changed. Deadlocks and a camera recorded by another station meanwhile are retried up to
    // kAttempts times.
    Outcome HandOutBatch(int type, const std::vector<PgHandOutRequest>& requests,
                         std::vector<PgHandOutResult>& results);

    // The import duplicate check, one query for the whole import against every station's pool
    // and history of the type: found[i] when a stored ID starts with the key of ids[i] (ASCII
    // case ignored), and for the MAC type also when a stored "MAC=<address>," entry has that
    // key as its address. The key is DuplicateKeyOf (storage/IdTypes.h).
    Outcome FindDuplicates(int type, const std::vector<std::string>& ids, std::vector<bool>& found);
    // Adds the entries not marked in leaveOut, in their order, all with one import time.
    // Entries already in the pool (also twice in the batch) or in the history are skipped.
    // stored: the rows added. Whole or nothing.
    Outcome Import(int type, const std::vector<PgImportEntry>& entries, const std::vector<bool>* leaveOut,
                   int64_t& stored);
    // Empties the pool of the type for every station, except entries another station is
    // handing out this very moment (they are handed out or back in the pool when it ends), and
    // records who (this station, the login), when and how many in benchmate_pool_clears.
    Outcome Clear(int type, int64_t& removed);
    // The row of each ID's identity (its identity key): states[i] for ids[i].
    Outcome IdentityStates(int type, const std::vector<std::string>& ids, std::vector<PgIdentityState>& states);
    // Takes the identities of these hand-outs (ID, serial number) that are in the pool out of
    // it for good: set aside as "after_restore" (handed out after the backup a restore went
    // back to). kept: how many left the pool.
    Outcome KeepOut(int type, const std::vector<std::pair<std::string, std::string>>& handOuts, int64_t& kept);
    // Refreshes the table's statistics (benchmate_analyze, run as the tables' owner): the
    // hand-out's plan reads them, and a big import must not wait for the server's own
    // analyse (a minute or more) to be handed out at speed.
    Outcome Analyze();
    static constexpr int64_t kAnalyzeAfterRows = 10000;
    // The latest clears, newest first, at most maxRows.
    Outcome Clears(int maxRows, std::vector<PgClearRecord>& rows);
    // Records whose ID, serial number or UUID holds the keyword as bytes, ASCII case ignored
    // ("" matches all), oldest first, at most maxRows.
    Outcome SearchHistory(int type, const std::string& keyword, int maxRows, std::vector<PgHistoryRecord>& rows);
    // Moving a station's local history in: each record is recorded unless the identity or the
    // camera already is (outcomes[i] says which); an identity still in the shared pool is taken
    // out of it. Records without a station get this store's. A record the history cannot take
    // (CameraTaken, IdentityTaken) is set aside, once, and its identity leaves the shared pool.
    Outcome InsertHistory(int type, const std::vector<PgHistoryRecord>& records, std::vector<PgMoveIn>& outcomes);
    // Moving a station's local pool in, after its history: each entry not yet in the shared pool,
    // history or set-aside records goes in with its import time, in the given order.
    Outcome InsertPool(int type, const std::vector<PgPoolEntry>& entries, std::vector<PgPoolMoveIn>& outcomes);

    // The fold the database compares IDs by (benchmate_fold): ASCII letters in lower case,
    // a zero or high byte as "\ooo", a backslash doubled.
    static std::string Fold(std::string_view id);

    static constexpr int kAttempts = 3;
    // statement_timeout of imports, duplicate checks and moving in (the session's own, short
    // one covers the rest).
    static constexpr int kLongTimeoutMs = 300000;

    // One try of an operation: done, failed with the server's answer, or to be tried again.
    struct Attempt;
    template <class Body> Outcome Run(const char* what, Body&& body);

private:
    PgLink& link_;
    std::string station_;
    std::string lastError_;
};
