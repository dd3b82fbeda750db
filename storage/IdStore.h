#pragma once

#include "storage/HandOutBatch.h"
#include "storage/HandOutFilter.h"
#include "storage/HistoryRowSink.h"
#include "storage/P2pRecords.h"
#include "storage/StoreCodes.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

struct StorageSite;

// The ID pools and hand-out histories as the services, the imports, the clears, the record
// query and benchmate-pool use them: per ID type code, a pool of identities not yet handed out
// and a history of hand-outs. MakeIdStore chooses where they are kept: the SQLite files of the
// database folder (CMyDataInfP2p) or the factory's shared pool (PgIdStore, docs/storage.md).
//
// Texts are the station's bytes (GBK), stored and found exactly. Results are StoreCode values:
// kNoSuchType for a type code without a pool and a history, unless an operation says otherwise.
class IIdStore {
public:
    static constexpr int kNoFiles = StoreCode::kNoSuchType;
    static constexpr int kLookupFailed = StoreCode::kFailed;
    static constexpr int kImportFailed = StoreCode::kFailed;
    // SearchHistoryFromDb adds nothing to a sink holding more rows than kSearchSkipAbove, and
    // stops once it holds more than kSearchStopAbove.
    static constexpr int kSearchSkipAbove = 1000;
    static constexpr int kSearchStopAbove = 5000;

    virtual ~IIdStore() = default;

    // What comes before the first hand-out of a type: its pool made (when missing) and brought
    // up to date, an existing history too, and the pool entries already in the history
    // removed. The services run it when they start.
    virtual void PrepareTypeFiles(int type) = 0;
    // The same without the removal, for a program that hands nothing out (benchmate-pool).
    virtual void CheckTypeFiles(int type) = 0;
    // The file whose changes show that the type's pool changed (another program imported,
    // cleared or handed out), for following it; "" when the pool is not a file of its own.
    virtual std::string PoolFileToWatch(int type) const = 0;

    // Entries in the pool; 0 on any failure and for codes without a pool.
    virtual int GetAvailableNum(int type) = 0;

    // The look-up of many serial numbers at once: found[i] is kDone with records[i] read, kNone
    // when the history has no record of serialNos[i], kLookupFailed when the history could not
    // be read (the camera may have had an identity: it gets none rather than a second one).
    // Returns the number found, kLookupFailed when a look-up failed, or kNoSuchType (every
    // found[i] too).
    virtual int GetHistoriesFromDb_bySN(int type, const std::vector<std::string>& serialNos,
                                        std::vector<P2pHistoryInfo>& records, std::vector<int>& found) = 0;

    // Hands the next pool entries to cameras, one per request in request order; every record
    // is durable before this returns, and an identity is never in neither place nor recorded
    // for two serial numbers. An entry already recorded, or rejected by `filter` (may be
    // nullptr), is consumed and the next one tried; a request whose serial number an earlier
    // request of the call has shares its result. results[i] is the outcome of requests[i]
    // (HandOutResult). Returns the identities handed out, or kNoSuchType. The caller looks
    // for earlier hand-outs (GetHistoriesFromDb_bySN) first.
    virtual int HandOutBatchFromPool(int type, const std::vector<HandOutRequest>& requests,
                                     std::vector<HandOutResult>& results, IHandOutFilter* filter = nullptr) = 0;

    // The import's duplicate check: found[i] when a pool or history entry begins with the key
    // of ids[i] (ASCII case ignored, "%" and "_" plain characters; the Tuya types take the part
    // before ":" as the key, the MAC type the address of a "MAC=<address>," entry), and for the
    // MAC type also when a stored entry's address equals the key.
    virtual void CheckP2pIDsBeforeImport(int type, const std::vector<std::string>& ids, std::vector<bool>& found) = 0;
    // Stores the entries not marked in `leaveOut` (nullptr: none), in their order, all with one
    // import time, whole or not at all; entries already in the pool are skipped. Returns the
    // entries stored, kImportFailed when nothing could be stored, or kNoSuchType. Waits a
    // moment for a pool another program is writing.
    virtual int ImportAvailableToDb(int type, const std::vector<ImportEntry>& entries,
                                    const std::vector<bool>* leaveOut = nullptr) = 0;
    // Empties the pool: kDone, kNone when it could not be emptied, or kNoSuchType (also when the
    // pool cannot be reached).
    virtual int ClearAvailableDB(int type) = 0;

    // Appends every record whose ID, serial number or UUID holds the keyword (ASCII case
    // ignored, "" matches all) to the sink; nothing when the sink already holds more than 1000
    // rows, and stops once it holds more than 5000. kDone when a row was appended, else kNone.
    virtual int SearchHistoryFromDb(int type, const std::string& keyword, IHistoryRowSink& sink) = 0;

    // --- The shared pool (PgIdStore); the local files keep the defaults ---------------------
    //
    // Its calls may wait on the network: the station makes them off the window's thread.

    // "host:port/database" of the factory's shared pool, for the windows; "" for the local files.
    virtual std::string SharedPoolName() const { return {}; }
    // HandOutBatchFromPool looks the cameras up in the history itself, in its transaction, and
    // answers one recorded before with its record (HandOutResult::recorded): the caller's
    // look-up beforehand would be one more round trip to the server.
    virtual bool HandOutLooksUpCameras() const { return false; }
    // The shared pool cannot be reached now. A failure in such a moment belongs to the outage,
    // which the listener reports once: the callers add no line of their own.
    virtual bool Unreachable() const { return false; }
    // Hears each change between reachable and not once, with the pane's line (Chinese, GBK);
    // the store writes the debug log line itself. Called on any thread; a change before the
    // listener is set is told to it at once.
    using ReachabilityListener = std::function<void(bool reachable, const std::string& paneLine)>;
    virtual void SetReachabilityListener(ReachabilityListener listener) { (void)listener; }
};

// The one place that chooses where the pools and histories are kept: the shared pool on
// PostgreSQL (PgIdStore) when the site names a pool URL, else the SQLite files of its
// database folder (CMyDataInfP2p). Never the files when a URL is set, whatever the server
// does. Defined in storage/pg, the layer that sees both: its callers link bm_pgstore.
std::unique_ptr<IIdStore> MakeIdStore(const StorageSite& site);
