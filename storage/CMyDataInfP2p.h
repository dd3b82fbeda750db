#pragma once

#include "storage/CMyDataInfBase.h"
#include "storage/IdStore.h"

#include <string>
#include <string_view>
#include <vector>

class DbConnection;

// The ID pools and hand-out histories in SQLite files, the store MakeIdStore gives: one pool
// file "<name>_avail.db" (table "可用") and one history file "<name>_history.db" (table
// "history") per ID type code in the database folder (names: storage/IdTypes.h). Every operation locks the file, opens
// it, works, closes it and unlocks it; all values are bound as parameters, so any bytes are
// stored and found exactly.
//
// Results are StoreCode values: kNoSuchType (-99) for a type code without files, kNone (0)
// for not found or failed, kDone (1) for done or found; counts as they are.
//
// The operations live in one file per concern: CMyDataInfP2pSchema.cpp (creation and
// upgrades), CMyDataInfP2pPool.cpp, CMyDataInfP2pHistory.cpp, CMyDataInfP2pDuplicates.cpp,
// CMyDataInfP2pHandOut.cpp (the crash-safe hand-out and its repair); what they share is in
// P2pStoreParts.h.
class CMyDataInfP2p : public CMyDataInfBase, public IIdStore {
public:
    // The files of the site's database folder; lines to its log.
    explicit CMyDataInfP2p(const StorageSite& site);
    ~CMyDataInfP2p() override;

    // File paths of a type code, or "" for a code without files.
    std::string GetAvailableDbPath(int type) const;
    std::string GetHistoryDbPath(int type) const;
    // The type code whose pool file (*pool true) or history file the path is, or -1.
    int TypeOfFile(const std::string& path, bool* pool) const;
    // The pool table's name as the statements spell it ("可用").
    const std::string& PoolTableName() const { return m_availTable; }

    // --- Creation and upgrades ------------------------------------------------------------

    // The pool file checked (created when missing), an existing history file checked, and the
    // pool entries already in the history removed. The services run it when they start, the
    // legacy migration on the files it replaced.
    void PrepareTypeFiles(int type) override;
    // The pool file checked (created when missing) and an existing history file checked.
    void CheckTypeFiles(int type) override;
    std::string PoolFileToWatch(int type) const override { return GetAvailableDbPath(type); }

    // Creates a missing file with its table, or upgrades an existing one, and adds the lookup
    // indexes (older readers ignore them). Returns 1.
    int CheckAvailableDB(const std::string& path);
    int CheckHistoryDB(const std::string& path);
    // true when the ImportIndex column was already there; otherwise adds it.
    bool CheckAvailableTabUpdate(const std::string& path);
    // Adds a missing UUID, UploadTime or ReportTime column. Returns 0.
    int CheckHistoryTabUpdate(const std::string& path);
    int CreateAvailableTab(const std::string& path);
    int CreateHistoryTab(const std::string& path, const std::string& table);

    // --- Pool -----------------------------------------------------------------------------

    // The pool entry with the lowest ImportIndex, left in the pool. 0: empty or unreadable.
    int GetAvailableFromDb(int type, P2pAvailInfo& entry);
    // Removes the entry; kBusyTries attempts 10 ms apart. 1 also when it was not there.
    int DelAvailableFromDb(int type, const std::string& p2pid);
    // Pool rows; 0 on any failure and for codes without files.
    int GetAvailableNum(int type) override;
    // Inserts the batch in key order in one transaction, all rows with one ImportTime; rows
    // that fail (a P2PID already in the pool) are skipped. Returns the rows stored, or -99.
    // Waits up to 3 s for a file another program is writing; the batch is stored whole or not.
    int ImportAvailableToDb(int type, const P2pImportBatch& batch);
    // The same write for the readers' entries, without those marked in `leaveOut` (nullptr:
    // none). Returns the rows stored, -99, or kImportFailed when the statement or the commit
    // failed (nothing of the batch is stored; the batch overload returns 0 then).
    int ImportAvailableToDb(int type, const std::vector<ImportEntry>& entries,
                            const std::vector<bool>* leaveOut = nullptr) override;
    // Empties the pool; ImportIndex goes on above the highest value ever used. -99, 0, 1.
    // Waits for a busy file as the import does.
    int ClearAvailableDB(int type) override;

    // --- History --------------------------------------------------------------------------

    // First history record of the serial number (exact bytes). No file: 0, nothing created.
    // 0 also when the history could not be read; the services use GetHistoriesFromDb_bySN,
    // which tells the two apart.
    int GetHistoryFromDb_bySN(int type, const std::string& serialNo, P2pHistoryInfo& record);
    // IIdStore's look-up of many serial numbers with one open: kLookupFailed when the history
    // could not be opened, its table lacks a column, or it stayed busy beyond kBusyTries tries
    // 10 ms apart. No file: every found[i] 0, nothing created.
    int GetHistoriesFromDb_bySN(int type, const std::vector<std::string>& serialNos,
                                std::vector<P2pHistoryInfo>& records, std::vector<int>& found) override;
    // First MAC history record holding the P2PID (exact bytes).
    int GetHistorySNFromDb_ByP2pid(const std::string& p2pid, P2pHistoryInfo& record);
    // Records a hand-out (AllocTime is the moment of writing). 0 when the pair
    // (P2PID, SerialNo) is already there or the file cannot be written.
    int InsertHistoryToDb(int type, const P2pHistoryInfo& record);
    // No history file: 0, nothing created.
    int SearchHistoryFromDb(int type, const std::string& keyword, IHistoryRowSink& sink) override;

    // --- Duplicate check ------------------------------------------------------------------

    // true when a pool or history P2PID begins with the key of `id` (ASCII case ignored;
    // "%" and "_" are plain characters). Tuya types cut the key at ":", the MAC type takes
    // the text between "MAC=" and ","; for the MAC type an entry whose own address (the same
    // part of a stored "MAC=<address>," entry) equals the key, ASCII case ignored, is found too.
    bool CheckP2pIDBeforeImport(int type, const std::string& id);
    // The check of many IDs at once (two opens instead of two per ID): found[i] is what
    // CheckP2pIDBeforeImport(type, ids[i]) returns. For the pool imports.
    void CheckP2pIDsBeforeImport(int type, const std::vector<std::string>& ids, std::vector<bool>& found) override;

    // --- Crash-safe hand-out --------------------------------------------------------------
    //
    // HandOutBatchFromPool (IIdStore) in these files, ordered so that a crash or power cut at
    // any instant leaves every identity in the pool, in the history, or briefly in both:
    //  - the entries are taken in ImportIndex order; an entry whose P2PID is already in the
    //    history is removed from the pool and the next entry is tried (this also finishes a
    //    hand-out interrupted between its commits);
    //  - all history rows of the call are written in one transaction, committed and synced
    //    before the call returns; only then are their pool rows removed, in one more
    //    transaction.
    // Serial numbers are stored whole (so GetHistoryFromDb_bySN finds a long one again);
    // UUID and device type are stored cut to 63 bytes, as the record holds them. A history
    // that cannot be written hands nothing out: every request that was to get an entry gets
    // -1 and the entries stay first in the pool.
    int HandOutBatchFromPool(int type, const std::vector<HandOutRequest>& requests, std::vector<HandOutResult>& results,
                             IHandOutFilter* filter = nullptr) override;

    // The batch of one: returns results[0].status (1, 0, -1, -99) with results[0].record.
    int HandOutFromPool(int type, const std::string& serialNo, const std::string& uuid, const std::string& deviceType,
                        P2pHistoryInfo& record, IHandOutFilter* filter = nullptr);

    // Removes pool entries that are already in the history (left by a hand-out cut between its
    // two commits, or imported again after being handed out). For service start-up, after
    // CheckAvailableDB and CheckHistoryDB. Returns the number removed, 0 when none or on
    // failure, -99 for a code without files.
    int PurgeHandedOutFromPool(int type);

private:
    class HandOutRun;

    struct ImportRow {
        std::string_view p2pid;
        std::string_view data;
    };
    // The one write of both ImportAvailableToDb overloads.
    int ImportRows(int type, const std::vector<ImportRow>& rows);

    // HandOutBatchFromPool for the requests at `firsts` (distinct serial numbers).
    int HandOutEntries(int type, const std::vector<HandOutRequest>& requests, const std::vector<size_t>& firsts,
                       std::vector<HandOutResult>& results, IHandOutFilter* filter);
    enum class PoolTable { HasImportIndex, ImportIndexAdded, NoTable, Unreadable };
    PoolTable UpgradeAvailableTab(const std::string& path, bool* importIndexIsRowid);
    void CreatePoolIndexes(const std::string& path, bool importIndexIsRowid);
    void CreateHistoryIndexes(const std::string& path);
    // Lookups of CheckP2pIDBeforeImport on one file (with macAddresses also by the address of
    // stored MAC entries); found[i] stays as it was for a missing file.
    void FindPrefixes(const std::string& path, const std::string& table, const std::vector<std::string>& keys,
                      bool macAddresses, std::vector<bool>& found);

    std::string m_availTable;
};
