#include "storage/CMyDataInfP2p.h"

#include "app/TextCodec.h"
#include "storage/DbAccess.h"
#include "storage/DbConnection.h"
#include "storage/DbFileSession.h"
#include "storage/DbStatement.h"
#include "storage/DbTime.h"
#include "storage/DbTransaction.h"
#include "storage/SqlText.h"

#include <sqlite3.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace {

struct TypeFiles {
    int type;
    const char* name;
};

constexpr TypeFiles kTypeFiles[] = {
    {0, "danale"},        {1, "goolink"},           {2, "eyeplus"},          {3, "tutk"},
    {5, "tuya"},          {6, "kx20plus_consume"},  {7, "tuyanvr"},          {11, "kx20plus_nvr"},
    {12, "kx20pro_consume"}, {13, "kx20pro_4gdirect"}, {14, "kx20pro_nvr"},  {15, "tencentiot"},
    {18, "dot"},          {4607, "macaddr"},
};

const char* FileNameOf(int type)
{
    for (const auto& t : kTypeFiles) {
        if (t.type == type) {
            return t.name;
        }
    }
    return nullptr;
}

constexpr const char* kHistoryColumns =
    "SELECT P2PID, SerialNo, UUID, DeviceType, P2PDATA, ImportTime, AllocTime, UploadTime, ReportTime FROM history";

constexpr int kDeleteAttempts = 100;
constexpr size_t kLookupsPerTransaction = 1000;
constexpr size_t kImportRowsPerStatement = 100; // 300 parameters, below every SQLite limit
constexpr int kImportBusyWaitMs = 3000;
constexpr int kRetryPauseMs = 10;

int64_t Now()
{
    return static_cast<int64_t>(std::time(nullptr));
}

void Pause()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(kRetryPauseMs));
}

bool IsBusy(int rc)
{
    rc &= 0xFF;
    return rc == SQLITE_BUSY || rc == SQLITE_LOCKED;
}

// The shared reading of a history row: text columns 0-4, times from 5-7.
void ReadHistoryRow(const DbStatement& stmt, int type, P2pHistoryInfo& record)
{
    SetField(record.P2PID, stmt.ColumnText(0));
    SetField(record.SerialNo, stmt.ColumnText(1));
    SetField(record.UUID, stmt.ColumnText(2));
    SetField(record.DeviceType, stmt.ColumnText(3));
    SetField(record.P2PDATA, stmt.ColumnText(4));
    const char* import = stmt.ColumnText(5);
    record.ImportTime = (import != nullptr && *import != '\0') ? ParseDbTime(import) : Now();
    const char* alloc = stmt.ColumnText(6);
    record.AllocTime = (alloc != nullptr && *alloc != '\0') ? ParseDbTime(alloc) : Now();
    const char* upload = stmt.ColumnText(7);
    record.UploadTime = (upload != nullptr && *upload != '\0') ? ParseDbTime(upload) : 0;
    record.Type = type;
}

void ReadPoolRow(const DbStatement& stmt, P2pAvailInfo& entry)
{
    SetField(entry.P2PID, stmt.ColumnText(0));
    SetField(entry.P2PDATA, stmt.ColumnText(1));
    const char* import = stmt.ColumnText(2);
    entry.ImportTime = (import != nullptr && *import != '\0') ? ParseDbTime(import) : Now();
}

// Only what precedes the first ":" for Tuya; the address of a "MAC=<address>," line.
std::string DuplicateKey(int type, const std::string& id)
{
    if (type == 5 || type == 7) {
        auto colon = id.find(':');
        return colon == std::string::npos ? id : id.substr(0, colon);
    }
    if (type == CMyDataInfP2p::kMacType) {
        auto mac = id.find("MAC=");
        if (mac != std::string::npos) {
            auto comma = id.find(',', mac + 4);
            if (comma != std::string::npos) {
                return id.substr(mac + 4, comma - mac - 4);
            }
        }
    }
    return id;
}

// Runs `attempt` again while the file is busy: 100 tries at most, 10 ms apart.
template <class Attempt>
int RetryWhileBusy(Attempt&& attempt)
{
    int rc = attempt();
    for (int tries = 1; IsBusy(rc) && tries < kDeleteAttempts; ++tries) {
        Pause();
        rc = attempt();
    }
    return rc;
}

// A connection for the hand-out. EXTRA: a commit is on disk once it returns, including the
// removal of its journal (FULL leaves that unlink unsynced, and a power cut could bring the
// journal back and undo the commit). The default DELETE journal leaves no file behind, so
// readers need not look into a journal before every transaction.
bool OpenForHandOut(DbConnection& db, const std::string& path)
{
    if (db.Open(path) != SQLITE_OK) {
        return false;
    }
    db.Exec("PRAGMA synchronous=EXTRA");
    return true;
}

// Runs `body` (the steps of one write) in its own transaction and commits it; a busy file is
// tried again, 100 times at most, 10 ms apart. Any other failure ends at once. `body` returns
// SQLITE_DONE or the failing step's code with `error` set. Returns SQLite's last code.
template <class Body>
int CommitWithRetry(DbConnection& db, Body&& body, std::string& error)
{
    int rc = SQLITE_OK;
    for (int attempt = 0; attempt < kDeleteAttempts; ++attempt) {
        if (attempt > 0) {
            Pause();
        }
        DbTransaction txn(db);
        rc = txn.Begin("BEGIN IMMEDIATE", &error);
        if (rc != SQLITE_OK) {
            if (IsBusy(rc)) {
                continue;
            }
            return rc;
        }
        rc = body();
        if (rc != SQLITE_DONE) {
            if (IsBusy(rc)) {
                continue;
            }
            return rc;
        }
        rc = txn.Commit("COMMIT", &error);
        while (IsBusy(rc) && txn.IsActive() && ++attempt < kDeleteAttempts) {
            Pause();
            rc = txn.Commit("COMMIT", &error);
        }
        return rc;
    }
    return rc;
}

// Steps `stmt` once per bound value set by `bind(i)`, i < count, resetting it after each.
template <class Bind>
int StepEach(DbConnection& db, DbStatement& stmt, size_t count, Bind&& bind, std::string& error)
{
    for (size_t i = 0; i < count; ++i) {
        bind(i);
        const int rc = stmt.Step();
        stmt.Reset();
        if (rc != SQLITE_DONE) {
            error = db.ErrorText();
            return rc;
        }
    }
    return SQLITE_DONE;
}

} // namespace

CMyDataInfP2p::CMyDataInfP2p(const StorageSite& site) : CMyDataInfBase(site), m_availTable("可用") {}

CMyDataInfP2p::~CMyDataInfP2p() = default;

std::string CMyDataInfP2p::GetAvailableDbPath(int type) const
{
    const char* name = FileNameOf(type);
    return name == nullptr ? std::string() : m_dbFolder + "/" + name + "_avail.db";
}

std::string CMyDataInfP2p::GetHistoryDbPath(int type) const
{
    const char* name = FileNameOf(type);
    return name == nullptr ? std::string() : m_dbFolder + "/" + name + "_history.db";
}

int CMyDataInfP2p::TypeOfFile(const std::string& path, bool* pool) const
{
    for (const auto& t : kTypeFiles) {
        if (path == GetAvailableDbPath(t.type) || path == GetHistoryDbPath(t.type)) {
            *pool = path == GetAvailableDbPath(t.type);
            return t.type;
        }
    }
    return -1;
}

// ---------------------------------------------------------------------------------------
// Creation and upgrades

void CMyDataInfP2p::PrepareTypeFiles(int type)
{
    const std::string pool = GetAvailableDbPath(type);
    const std::string history = GetHistoryDbPath(type);
    if (pool.empty()) {
        return;
    }
    CheckAvailableDB(pool);
    if (DbFileExists(history)) {
        CheckHistoryDB(history);
        // Finishes a hand-out that a power cut stopped between its two commits.
        PurgeHandedOutFromPool(type);
    }
}

int CMyDataInfP2p::CheckAvailableDB(const std::string& path)
{
    bool importIndexIsRowid = true;
    if (DbFileExists(path)) {
        // An existing file without the table (an empty file left by an open of a missing
        // file) gets it here; otherwise the pool could never be filled again.
        if (UpgradeAvailableTab(path, &importIndexIsRowid) == PoolTable::NoTable) {
            CreateAvailableTab(path);
            importIndexIsRowid = true;
        }
    } else {
        CreateAvailableTab(path);
    }
    CreatePoolIndexes(path, importIndexIsRowid);
    return 1;
}

int CMyDataInfP2p::CheckHistoryDB(const std::string& path)
{
    if (DbFileExists(path)) {
        CheckHistoryTabUpdate(path);
    } else {
        CreateHistoryTab(path, "history");
    }
    CreateHistoryIndexes(path);
    return 1;
}

int CMyDataInfP2p::CreateAvailableTab(const std::string& path)
{
    ExcSQL(path, "create table " + m_availTable +
                     " (P2PID TEXT NOT NULL UNIQUE, P2PDATA TEXT NOT NULL, ImportTime TEXT NOT NULL, "
                     "ImportIndex INTEGER PRIMARY KEY AUTOINCREMENT);");
    return 1;
}

int CMyDataInfP2p::CreateHistoryTab(const std::string& path, const std::string& table)
{
    ExcSQL(path, "create table " + table +
                     " (  P2PID TEXT NOT NULL,  SerialNo TEXT NOT NULL,  UUID TEXT NOT NULL,  DeviceType TEXT NOT NULL,"
                     "  P2PDATA TEXT NOT NULL,  ImportTime TEXT NOT NULL,  AllocTime TEXT NOT NULL,  UploadTime TEXT,"
                     "  ReportTime TEXT,  PRIMARY KEY(P2PID, SerialNo));");
    return 1;
}

bool CMyDataInfP2p::CheckAvailableTabUpdate(const std::string& path)
{
    bool importIndexIsRowid = true;
    return UpgradeAvailableTab(path, &importIndexIsRowid) == PoolTable::HasImportIndex;
}

CMyDataInfP2p::PoolTable CMyDataInfP2p::UpgradeAvailableTab(const std::string& path, bool* importIndexIsRowid)
{
    DbFileSession file(*this, path);
    if (!file.IsOpen()) {
        return PoolTable::Unreadable;
    }
    DbConnection& db = file.Db();
    bool found = false;
    bool prepared = false;
    int columns = 0;
    {
        DbStatement info;
        if (info.Prepare(db, "PRAGMA table_info(" + m_availTable + ")") == SQLITE_OK) {
            prepared = true;
            while (info.Step() == SQLITE_ROW) {
                ++columns;
                const char* name = info.ColumnText(1);
                if (name != nullptr && std::strcmp(name, "ImportIndex") == 0) {
                    found = true;
                    // pk > 0: INTEGER PRIMARY KEY, the rowid itself, needs no index of its own.
                    *importIndexIsRowid = info.ColumnInt64(5) > 0;
                    break;
                }
            }
        }
    }
    if (prepared && columns == 0) {
        return PoolTable::NoTable;
    }
    if (found) {
        return PoolTable::HasImportIndex;
    }
    std::string error;
    if (db.Exec("ALTER TABLE " + m_availTable + " ADD COLUMN ImportIndex INTEGER", &error) != SQLITE_OK) {
        LogAt(Log(), "CMyDataInfP2p::CheckAvailableTabUpdate", 327, "添加ImportIndex字段失败: %s",
              db.ErrorText().c_str());
        return PoolTable::Unreadable;
    }
    *importIndexIsRowid = false;
    return PoolTable::ImportIndexAdded;
}

int CMyDataInfP2p::CheckHistoryTabUpdate(const std::string& path)
{
    DbFileSession file(*this, path);
    if (!file.IsOpen()) {
        return 0;
    }
    DbConnection& db = file.Db();
    bool hasUuid = false;
    bool hasUpload = false;
    bool hasReport = false;
    {
        DbStatement info;
        if (info.Prepare(db, "PRAGMA table_info(history)") == SQLITE_OK) {
            while (info.Step() == SQLITE_ROW) {
                const char* name = info.ColumnText(1);
                if (name == nullptr) {
                    continue;
                }
                hasUuid = hasUuid || std::strcmp(name, "UUID") == 0;
                hasUpload = hasUpload || std::strcmp(name, "UploadTime") == 0;
                hasReport = hasReport || std::strcmp(name, "ReportTime") == 0;
            }
        }
    }
    if (!hasUuid && db.Exec("ALTER TABLE history ADD COLUMN UUID TEXT") != SQLITE_OK) {
        LogAt(Log(), "CMyDataInfP2p::CheckHistoryTabUpdate", 359, "添加UUID字段失败: %s", db.ErrorText().c_str());
    }
    if (!hasUpload && db.Exec("ALTER TABLE history ADD COLUMN UploadTime TEXT") != SQLITE_OK) {
        LogAt(Log(), "CMyDataInfP2p::CheckHistoryTabUpdate", 364, "添加UploadTime字段失败: %s", db.ErrorText().c_str());
    }
    if (!hasReport && db.Exec("ALTER TABLE history ADD COLUMN ReportTime TEXT") != SQLITE_OK) {
        LogAt(Log(), "CMyDataInfP2p::CheckHistoryTabUpdate", 368, "添加ReportTime字段失败: %s", db.ErrorText().c_str());
    }
    return 0;
}

// The NOCASE index serves the duplicate check's prefix ranges. A file upgraded to ImportIndex
// has it as a plain column, which needs its own index so the next hand-out is not a sort.
void CMyDataInfP2p::CreatePoolIndexes(const std::string& path, bool importIndexIsRowid)
{
    std::string sql = "CREATE INDEX IF NOT EXISTS idx_avail_p2pid_nocase ON " + m_availTable + " (P2PID COLLATE NOCASE);";
    if (!importIndexIsRowid) {
        sql += "CREATE INDEX IF NOT EXISTS idx_avail_importindex ON " + m_availTable + " (ImportIndex);";
    }
    if (path == GetAvailableDbPath(kMacType)) {
        sql += "CREATE INDEX IF NOT EXISTS idx_avail_macaddr_nocase ON " + m_availTable + " (" + kMacAddressOfP2pid +
               " COLLATE NOCASE);";
    }
    ExcSQL(path, sql);
}

// SerialNo for every request's look-up, NOCASE P2PID for the duplicate check; the key
// (P2PID, SerialNo) already serves exact P2PID look-ups. The MAC files also index the address
// of their "MAC=<address>," entries for the duplicate check.
void CMyDataInfP2p::CreateHistoryIndexes(const std::string& path)
{
    std::string sql = "CREATE INDEX IF NOT EXISTS idx_history_serialno ON history (SerialNo);"
                      "CREATE INDEX IF NOT EXISTS idx_history_p2pid_nocase ON history (P2PID COLLATE NOCASE);";
    if (path == GetHistoryDbPath(kMacType)) {
        sql += std::string("CREATE INDEX IF NOT EXISTS idx_history_macaddr_nocase ON history (") + kMacAddressOfP2pid +
               " COLLATE NOCASE);";
    }
    ExcSQL(path, sql);
}

// ---------------------------------------------------------------------------------------
// Pool

int CMyDataInfP2p::GetAvailableFromDb(int type, P2pAvailInfo& entry)
{
    std::string path = GetAvailableDbPath(type);
    if (path.empty()) {
        return kNoFiles;
    }
    DbFileSession file(*this, path);
    if (!file.IsOpen()) {
        return 0;
    }
    DbConnection& db = file.Db();
    DbStatement stmt;
    // rowid breaks ties among rows of an upgraded file that have no ImportIndex: import order.
    if (stmt.Prepare(db, "select P2PID, P2PDATA, ImportTime from " + m_availTable +
                             " order by ImportIndex, rowid LIMIT 1;") != SQLITE_OK) {
        return 0;
    }
    if (stmt.Step() != SQLITE_ROW) {
        return 0;
    }
    ReadPoolRow(stmt, entry);
    return 1;
}

int CMyDataInfP2p::DelAvailableFromDb(int type, const std::string& p2pid)
{
    std::string path = GetAvailableDbPath(type);
    if (path.empty()) {
        return kNoFiles;
    }
    const std::string sql = "delete from " + m_availTable + " where P2PID = ?";
    for (int attempt = 0; attempt < kDeleteAttempts; ++attempt) {
        if (attempt > 0) {
            Pause();
        }
        if (ExcSQL(path, sql, {p2pid}) == 1) {
            return 1;
        }
    }
    return 0;
}

int CMyDataInfP2p::GetAvailableNum(int type)
{
    std::string path = GetAvailableDbPath(type);
    if (path.empty()) {
        return 0;
    }
    DbFileSession file(*this, path);
    if (!file.IsOpen()) {
        return 0;
    }
    DbConnection& db = file.Db();
    DbStatement stmt;
    if (stmt.Prepare(db, "SELECT COUNT(P2PID) AS output FROM " + m_availTable) != SQLITE_OK) {
        LogAt(Log(), "CMyDataInfP2p::GetAvailableNum", 460, "准备SQL语句失败: %s", db.ErrorText().c_str());
        return 0;
    }
    return stmt.Step() == SQLITE_ROW ? static_cast<int>(stmt.ColumnInt64(0)) : 0;
}

int CMyDataInfP2p::ImportAvailableToDb(int type, const P2pImportBatch& batch)
{
    std::vector<ImportRow> rows;
    rows.reserve(batch.size());
    for (const auto& [key, entry] : batch) {
        rows.push_back({std::string_view(entry.P2PID, strnlen(entry.P2PID, sizeof entry.P2PID)),
                        std::string_view(entry.P2PDATA, strnlen(entry.P2PDATA, sizeof entry.P2PDATA))});
    }
    const int count = ImportRows(type, rows);
    return count == kImportFailed ? 0 : count;
}

int CMyDataInfP2p::ImportAvailableToDb(int type, const std::vector<ImportEntry>& entries,
                                       const std::vector<bool>* leaveOut)
{
    std::vector<ImportRow> rows;
    rows.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        if (leaveOut == nullptr || i >= leaveOut->size() || !(*leaveOut)[i]) {
            rows.push_back({entries[i].p2pid, entries[i].data});
        }
    }
    return ImportRows(type, rows);
}

int CMyDataInfP2p::ImportRows(int type, const std::vector<ImportRow>& rows)
{
    std::string path = GetAvailableDbPath(type);
    if (path.empty()) {
        return kNoFiles;
    }
    DbFileSession file(*this, path);
    if (!file.IsOpen()) {
        return kNoFiles;
    }
    DbConnection& db = file.Db();
    // Another program (benchmate-pool beside benchmate-idd, or the other way round) may hold
    // the file for a moment; an import is the operator's action and can wait for it.
    sqlite3_busy_timeout(db.Get(), kImportBusyWaitMs);
    DbTransaction txn(db);
    // The write lock first: a row refused because the file is busy would otherwise be dropped
    // from the batch while the rest is committed.
    if (txn.Begin("BEGIN IMMEDIATE") != SQLITE_OK) {
        LogAt(Log(), "CMyDataInfP2p::ImportAvailableToDb", 511, "开始导入失败: %s, 文件: %s", db.ErrorText().c_str(),
              path.c_str());
        return kImportFailed;
    }
    // Many rows per statement: the per-statement work (and AUTOINCREMENT's bookkeeping)
    // would otherwise cost more than the rows. OR IGNORE skips a row that fails (a P2PID
    // already in the pool) and keeps the rest, as one statement per row would.
    const std::string stamp = FormatDbTime(Now());
    int count = 0;
    DbStatement full;
    DbStatement tail;
    auto prepare = [&](DbStatement& stmt, size_t n) {
        std::string sql = "INSERT OR IGNORE INTO " + m_availTable + " (P2PID, P2PDATA, ImportTime) VALUES ";
        for (size_t i = 0; i < n; ++i) {
            sql += i == 0 ? "(?, ?, ?)" : ", (?, ?, ?)";
        }
        return stmt.Prepare(db, sql) == SQLITE_OK;
    };
    auto it = rows.begin();
    for (size_t left = rows.size(); left > 0;) {
        const size_t n = left < kImportRowsPerStatement ? left : kImportRowsPerStatement;
        left -= n;
        DbStatement& insert = n == kImportRowsPerStatement ? full : tail;
        if (!insert.IsPrepared() && !prepare(insert, n)) {
            // No table (a pool file some operation created empty): nothing of the batch is
            // kept, rather than a part of it.
            LogAt(Log(), "CMyDataInfP2p::ImportAvailableToDb", 537, "准备SQL语句失败: %s", db.ErrorText().c_str());
            return kImportFailed; // txn rolls back
        }
        for (size_t i = 0; i < n; ++i, ++it) {
            const int base = static_cast<int>(i * 3);
            // The rows and the stamp outlive the step: no copies.
            insert.BindTextStatic(base + 1, it->p2pid);
            insert.BindTextStatic(base + 2, it->data);
            insert.BindTextStatic(base + 3, stamp);
        }
        // OR IGNORE has already skipped the rows the pool refuses; any other failure (busy
        // beyond the wait, disk full) ends the import with nothing of it kept.
        if (insert.Step() != SQLITE_DONE) {
            LogAt(Log(), "CMyDataInfP2p::ImportAvailableToDb", 551, "写入导入数据失败: %s, 文件: %s",
                  db.ErrorText().c_str(), path.c_str());
            return kImportFailed; // txn rolls back
        }
        count += sqlite3_changes(db.Get());
        insert.Reset();
    }
    int rc = txn.Commit("COMMIT TRANSACTION");
    for (int attempt = 1; IsBusy(rc) && txn.IsActive() && attempt < kDeleteAttempts; ++attempt) {
        Pause();
        rc = txn.Commit("COMMIT TRANSACTION");
    }
    if (rc != SQLITE_OK) {
        // Not stored after all: say so rather than report rows the pool does not hold.
        LogAt(Log(), "CMyDataInfP2p::ImportAvailableToDb", 565, "提交导入失败: %s, 文件: %s", db.ErrorText().c_str(),
              path.c_str());
        return kImportFailed;
    }
    return count;
}

int CMyDataInfP2p::ClearAvailableDB(int type)
{
    std::string path = GetAvailableDbPath(type);
    if (path.empty()) {
        return kNoFiles;
    }
    DbFileSession file(*this, path);
    if (!file.IsOpen()) {
        return kNoFiles;
    }
    DbConnection& db = file.Db();
    sqlite3_busy_timeout(db.Get(), kImportBusyWaitMs); // as an import: the operator's action
    std::string error;
    if (db.Exec("DELETE FROM " + m_availTable, &error) != SQLITE_OK) {
        LogAt(Log(), "CMyDataInfP2p::ClearAvailableDB", 585, "清空表失败: %s", error.c_str());
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------------------------------
// History

int CMyDataInfP2p::GetHistoryFromDb_bySN(int type, const std::string& serialNo, P2pHistoryInfo& record)
{
    std::vector<P2pHistoryInfo> records;
    std::vector<int> found;
    GetHistoriesFromDb_bySN(type, {serialNo}, records, found);
    record = records[0];
    return found[0] == kLookupFailed ? 0 : found[0];
}

int CMyDataInfP2p::GetHistoriesFromDb_bySN(int type, const std::vector<std::string>& serialNos,
                                           std::vector<P2pHistoryInfo>& records, std::vector<int>& found)
{
    records.assign(serialNos.size(), P2pHistoryInfo{});
    found.assign(serialNos.size(), 0);
    std::string path = GetHistoryDbPath(type);
    if (path.empty()) {
        found.assign(serialNos.size(), kNoFiles);
        return kNoFiles;
    }
    if (serialNos.empty() || !DbFileExists(path)) {
        return 0;
    }
    // A history that cannot be read is no answer: the camera may have had an identity, and
    // must not get a second one. Serial numbers from `from` on are not known then.
    auto failFrom = [&](size_t from) {
        for (size_t i = from; i < serialNos.size(); ++i) {
            found[i] = kLookupFailed;
        }
        return kLookupFailed;
    };
    DbFileSession file(*this, path);
    DbConnection& db = file.Db();
    if (!file.IsOpen()) {
        LogAt(Log(), "CMyDataInfP2p::GetHistoryFromDb_bySN", 629, "打开数据库失败: %s, 文件: %s",
              db.ErrorText().c_str(), path.c_str());
        return failFrom(0);
    }
    DbStatement stmt;
    if (RetryWhileBusy([&] { return stmt.Prepare(db, std::string(kHistoryColumns) + " WHERE SerialNo = ?;"); }) !=
        SQLITE_OK) {
        LogAt(Log(), "CMyDataInfP2p::GetHistoryFromDb_bySN", 636, "准备SQL语句失败: %s", db.ErrorText().c_str());
        return failFrom(0);
    }
    // One read transaction: one lock and one change check for the whole batch.
    DbTransaction read(db);
    if (serialNos.size() > 1) {
        read.Begin("BEGIN");
    }
    int count = 0;
    for (size_t i = 0; i < serialNos.size(); ++i) {
        stmt.BindText(1, serialNos[i]);
        const int rc = RetryWhileBusy([&] {
            stmt.Reset();
            return stmt.Step();
        });
        if (rc == SQLITE_ROW) {
            ReadHistoryRow(stmt, type, records[i]);
            found[i] = 1;
            ++count;
        } else if (rc != SQLITE_DONE) {
            LogAt(Log(), "CMyDataInfP2p::GetHistoryFromDb_bySN", 657, "查询历史记录失败: %s, 文件: %s",
                  db.ErrorText().c_str(), path.c_str());
            return failFrom(i);
        }
        stmt.Reset();
    }
    return count;
}

int CMyDataInfP2p::GetHistorySNFromDb_ByP2pid(const std::string& p2pid, P2pHistoryInfo& record)
{
    std::memset(&record, 0, sizeof record);
    std::string path = GetHistoryDbPath(kMacType);
    if (!DbFileExists(path)) {
        return 0;
    }
    DbFileSession file(*this, path);
    DbConnection& db = file.Db();
    if (!file.IsOpen()) {
        LogAt(Log(), "CMyDataInfP2p::GetHistorySNFromDb_ByP2pid", 677, "打开数据库失败: %s", db.ErrorText().c_str());
        return 0;
    }
    DbStatement stmt;
    if (stmt.Prepare(db, std::string(kHistoryColumns) + " WHERE P2PID = ?;") != SQLITE_OK) {
        LogAt(Log(), "CMyDataInfP2p::GetHistorySNFromDb_ByP2pid", 683, "准备SQL语句失败: %s", db.ErrorText().c_str());
        return 0;
    }
    stmt.BindText(1, p2pid);
    if (stmt.Step() != SQLITE_ROW) {
        return 0;
    }
    ReadHistoryRow(stmt, kMacType, record);
    return 1;
}

int CMyDataInfP2p::InsertHistoryToDb(int type, const P2pHistoryInfo& record)
{
    std::string path = GetHistoryDbPath(type);
    if (path.empty()) {
        return kNoFiles;
    }
    CheckHistoryDB(path);
    return ExcSQL(path,
                  "insert into history (P2PID, SerialNo, UUID, DeviceType, P2PDATA, ImportTime, AllocTime) "
                  "values (?, ?, ?, ?, ?, ?, ?)",
                  {record.P2PID, record.SerialNo, record.UUID, record.DeviceType, record.P2PDATA,
                   FormatDbTime(record.ImportTime), FormatDbTime(Now())});
}

int CMyDataInfP2p::SearchHistoryFromDb(int type, const std::string& keyword, IHistoryRowSink& sink)
{
    std::string path = GetHistoryDbPath(type);
    if (path.empty()) {
        return kNoFiles;
    }
    if (!DbFileExists(path)) {
        return 0;
    }
    if (sink.RowCount() > 1000) {
        return 0;
    }
    DbFileSession file(*this, path);
    if (!file.IsOpen()) {
        return 0;
    }
    DbConnection& db = file.Db();
    // A byte-wise match with ASCII folding: LIKE reads the GBK bytes as UTF-8 and can miss a
    // Chinese keyword, and would take "%" and "_" in the keyword as wildcards.
    sqlite3_create_function_v2(
        db.Get(), "bm_contains", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY, nullptr,
        [](sqlite3_context* ctx, int, sqlite3_value** argv) {
            const auto* hay = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
            const auto* needle = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
            if (hay == nullptr || needle == nullptr) {
                sqlite3_result_int(ctx, 0);
                return;
            }
            std::string_view h(hay, static_cast<size_t>(sqlite3_value_bytes(argv[0])));
            std::string_view n(needle, static_cast<size_t>(sqlite3_value_bytes(argv[1])));
            sqlite3_result_int(ctx, ContainsNoCase(h, n) ? 1 : 0);
        },
        nullptr, nullptr, nullptr);
    DbStatement stmt;
    if (stmt.Prepare(db, std::string(kHistoryColumns) +
                             " WHERE bm_contains(P2PID, ?1) OR bm_contains(SerialNo, ?1) OR bm_contains(UUID, ?1)") !=
        SQLITE_OK) {
        return 0;
    }
    stmt.BindText(1, keyword);
    int appended = 0;
    std::vector<std::string> texts(6);
    P2pHistoryInfo record;
    while (stmt.Step() == SQLITE_ROW) {
        std::memset(&record, 0, sizeof record);
        ReadHistoryRow(stmt, type, record);
        std::time_t alloc = static_cast<std::time_t>(record.AllocTime);
        std::tm tm{};
        char when[64] = "";
        if (localtime_r(&alloc, &tm) != nullptr) {
            std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
        }
        // The texts as the file holds them: the record's fields would cut a serial number,
        // which the history keeps whole, to 63 bytes.
        for (int column = 0; column < 4; ++column) {
            const char* text = stmt.ColumnText(column);
            texts[static_cast<size_t>(column)] = text != nullptr ? text : "";
        }
        texts[4] = when;
        texts[5] = std::to_string(++appended);
        sink.AppendRow(texts, record);
        if (sink.RowCount() > 5000) {
            break;
        }
    }
    return appended > 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------------------
// Duplicate check

bool CMyDataInfP2p::CheckP2pIDBeforeImport(int type, const std::string& id)
{
    std::vector<bool> found;
    CheckP2pIDsBeforeImport(type, {id}, found);
    return found[0];
}

void CMyDataInfP2p::CheckP2pIDsBeforeImport(int type, const std::vector<std::string>& ids, std::vector<bool>& found)
{
    found.assign(ids.size(), false);
    std::vector<std::string> keys;
    keys.reserve(ids.size());
    for (const auto& id : ids) {
        keys.push_back(DuplicateKey(type, id));
    }
    // MAC entries are stored as whole lines ("MAC=<address>,..."), so a key also meets the
    // address of each stored entry, or no re-imported MAC list would ever be caught.
    const bool macAddresses = type == kMacType;
    std::string pool = GetAvailableDbPath(type);
    if (!pool.empty()) {
        FindPrefixes(pool, m_availTable, keys, macAddresses, found);
    }
    std::string history = GetHistoryDbPath(type);
    if (!history.empty()) {
        FindPrefixes(history, "history", keys, macAddresses, found);
    }
}

// "P2PID LIKE 'key%'" as a range over the NOCASE index: same rows, but a seek instead of a
// scan, and "%" and "_" in the key are plain characters. The address comparison is a seek on
// the MAC files' address index.
void CMyDataInfP2p::FindPrefixes(const std::string& path, const std::string& table,
                                 const std::vector<std::string>& keys, bool macAddresses, std::vector<bool>& found)
{
    if (!DbFileExists(path)) {
        return;
    }
    DbFileSession file(*this, path);
    if (!file.IsOpen()) {
        return;
    }
    DbConnection& db = file.Db();
    const std::string head = "SELECT EXISTS (SELECT 1 FROM " + table + " WHERE P2PID COLLATE NOCASE >= ?1";
    DbStatement bounded;
    DbStatement open;
    DbStatement address;
    if (macAddresses && address.Prepare(db, MacAddressLookupSql(table)) != SQLITE_OK) {
        LogAt(Log(), "CMyDataInfP2p::CheckP2pIDBeforeImport", 826, "准备SQL语句失败: %s", db.ErrorText().c_str());
        return;
    }
    // Look-ups are grouped in short read transactions: one file lock for a thousand keys
    // instead of a lock, a change check and an unlock per key, yet never long enough to keep
    // a writer waiting.
    DbTransaction read(db);
    for (size_t i = 0; i < keys.size(); ++i) {
        if (i % kLookupsPerTransaction == 0) {
            read.Rollback();
            read.Begin("BEGIN");
        }
        if (found[i]) {
            continue;
        }
        std::optional<std::string> upper = NoCasePrefixUpperBound(keys[i]);
        DbStatement& stmt = upper ? bounded : open;
        if (!stmt.IsPrepared()) {
            std::string sql = head + (upper ? " AND P2PID COLLATE NOCASE < ?2)" : ")");
            if (stmt.Prepare(db, sql) != SQLITE_OK) {
                LogAt(Log(), "CMyDataInfP2p::CheckP2pIDBeforeImport", 848, "准备SQL语句失败: %s",
                      db.ErrorText().c_str());
                return;
            }
        }
        stmt.BindText(1, keys[i]);
        if (upper) {
            stmt.BindText(2, *upper);
        }
        if (stmt.Step() == SQLITE_ROW && stmt.ColumnInt64(0) > 0) {
            found[i] = true;
        }
        stmt.Reset();
        if (macAddresses && !found[i]) {
            address.BindText(1, keys[i]);
            found[i] = address.Step() == SQLITE_ROW && address.ColumnInt64(0) > 0;
            address.Reset();
        }
    }
}

// ---------------------------------------------------------------------------------------
// Crash-safe hand-out

int CMyDataInfP2p::HandOutFromPool(int type, const std::string& serialNo, const std::string& uuid,
                                   const std::string& deviceType, P2pHistoryInfo& record, IHandOutFilter* filter)
{
    std::vector<HandOutResult> results;
    HandOutBatchFromPool(type, {HandOutRequest{serialNo, uuid, deviceType}}, results, filter);
    record = results[0].record;
    return results[0].status;
}

int CMyDataInfP2p::HandOutBatchFromPool(int type, const std::vector<HandOutRequest>& requests,
                                        std::vector<HandOutResult>& results, IHandOutFilter* filter)
{
    results.assign(requests.size(), HandOutResult{});
    if (GetAvailableDbPath(type).empty() || GetHistoryDbPath(type).empty()) {
        for (auto& r : results) {
            r.status = kNoFiles;
        }
        return kNoFiles;
    }
    // A camera that asks twice gets one identity: only the first of its requests takes one.
    std::vector<size_t> firsts;
    std::unordered_map<std::string_view, size_t> bySerial;
    for (size_t i = 0; i < requests.size(); ++i) {
        auto [it, fresh] = bySerial.emplace(requests[i].serialNo, i);
        if (fresh) {
            firsts.push_back(i);
        } else {
            results[i].repeatOf = static_cast<int>(it->second);
        }
    }
    const int handedOut = firsts.empty() ? 0 : HandOutEntries(type, requests, firsts, results, filter);
    for (auto& r : results) {
        if (r.repeatOf >= 0) {
            const HandOutResult& first = results[static_cast<size_t>(r.repeatOf)];
            r.status = first.status;
            r.failure = first.failure;
            r.record = first.record;
        }
    }
    return handedOut;
}

int CMyDataInfP2p::HandOutEntries(int type, const std::vector<HandOutRequest>& requests,
                                  const std::vector<size_t>& firsts, std::vector<HandOutResult>& results,
                                  IHandOutFilter* filter)
{
    static constexpr const char* kName = "CMyDataInfP2p::HandOutFromPool";
    const std::string poolPath = GetAvailableDbPath(type);
    const std::string historyPath = GetHistoryDbPath(type);
    // Always pool before history, the one order in which any operation holds both.
    DbFileLock poolLock(*this, poolPath);
    DbFileLock historyLock(*this, historyPath);
    if (!DbFileExists(historyPath)) {
        CheckHistoryDB(historyPath);
    }

    DbConnection pool;
    DbStatement next;
    DbStatement remove;
    if (!OpenForHandOut(pool, poolPath)) {
        LogAt(Log(), kName, 932, "打开数据库失败: %s, 文件: %s", pool.ErrorText().c_str(), poolPath.c_str());
        return 0;
    }
    // Rows are removed by rowid: a P2PID too long for its field would not match itself.
    if (RetryWhileBusy([&] {
            return next.Prepare(pool, "select P2PID, P2PDATA, ImportTime, rowid from " + m_availTable +
                                          " order by ImportIndex, rowid LIMIT ? OFFSET ?;");
        }) != SQLITE_OK ||
        remove.Prepare(pool, "delete from " + m_availTable + " where rowid = ?") != SQLITE_OK) {
        LogAt(Log(), kName, 941, "准备SQL语句失败: %s, 文件: %s", pool.ErrorText().c_str(), poolPath.c_str());
        return 0;
    }

    DbConnection history;
    DbStatement lookup;
    DbStatement insert;
    // A history that cannot be read (locked, damaged) fails the look-up; one that cannot be
    // opened or take a row fails the record.
    HandOutFailure historyFailure = HandOutFailure::None;
    auto openHistory = [&]() {
        insert.Finalize();
        lookup.Finalize();
        historyFailure = HandOutFailure::Record;
        if (!OpenForHandOut(history, historyPath)) {
            return false;
        }
        if (RetryWhileBusy([&] {
                return lookup.Prepare(history, std::string(kHistoryColumns) + " WHERE P2PID = ? LIMIT 1;");
            }) != SQLITE_OK) {
            historyFailure = HandOutFailure::HistoryRead;
            return false;
        }
        return insert.Prepare(history, "insert into history (P2PID, SerialNo, UUID, DeviceType, P2PDATA, ImportTime, "
                                       "AllocTime) values (?, ?, ?, ?, ?, ?, ?)") == SQLITE_OK;
    };
    bool historyReady = openHistory();
    if (!historyReady && !IsBusy(sqlite3_errcode(history.Get()))) {
        // An old file may lack columns: upgrade it once and try again.
        history.Close();
        CheckHistoryDB(historyPath);
        historyReady = openHistory();
    }

    // Requests from firsts[taken.size()] on have no entry yet: these fail as one.
    std::vector<int64_t> taken; // pool rowids, one per served request, in request order
    std::unordered_map<std::string, size_t> takenIds; // P2PID -> request
    auto failRest = [&](const char* p2pid, HandOutFailure why) {
        for (size_t k = taken.size(); k < firsts.size(); ++k) {
            results[firsts[k]].status = -1;
            results[firsts[k]].failure = why;
            SetField(results[firsts[k]].record.P2PID, p2pid);
        }
    };
    const int64_t now = Now();
    std::vector<P2pAvailInfo> chunk;
    std::vector<int64_t> rowids;
    P2pHistoryInfo earlier;
    std::string error;
    bool stop = false;
    while (!stop && taken.size() < firsts.size()) {
        // The served entries are the first rows of the pool (rejected ones are gone), so the
        // next candidates follow them.
        chunk.clear();
        rowids.clear();
        next.BindInt64(1, static_cast<int64_t>(firsts.size() - taken.size()));
        next.BindInt64(2, static_cast<int64_t>(taken.size()));
        int rc = RetryWhileBusy([&] {
            next.Reset();
            return next.Step();
        });
        while (rc == SQLITE_ROW) {
            chunk.emplace_back();
            std::memset(&chunk.back(), 0, sizeof chunk.back());
            ReadPoolRow(next, chunk.back());
            rowids.push_back(next.ColumnInt64(3));
            rc = next.Step();
        }
        next.Reset();
        if (rc != SQLITE_DONE) {
            LogAt(Log(), kName, 1012, "读取可用表失败: %s, 文件: %s", pool.ErrorText().c_str(), poolPath.c_str());
            stop = true; // what is taken still goes out; the rest find the pool unreadable
        }
        if (chunk.empty()) {
            break; // the pool is empty: the rest get 0
        }
        if (!historyReady) {
            LogAt(Log(), kName, 1020, "打开历史记录失败: %s, 文件: %s", history.ErrorText().c_str(),
                  historyPath.c_str());
            failRest(chunk[0].P2PID, historyFailure);
            return 0;
        }
        for (size_t c = 0; c < chunk.size() && !stop; ++c) {
            const P2pAvailInfo& entry = chunk[c];
            const size_t req = firsts[taken.size()];
            P2pHistoryInfo& record = results[req].record;
            SetField(record.P2PID, entry.P2PID);

            // Already recorded (a hand-out cut short between its commits, or imported again)?
            std::memset(&earlier, 0, sizeof earlier);
            lookup.BindText(1, entry.P2PID);
            rc = RetryWhileBusy([&] {
                lookup.Reset();
                return lookup.Step();
            });
            bool recorded = rc == SQLITE_ROW;
            if (recorded) {
                ReadHistoryRow(lookup, type, earlier);
            }
            lookup.Reset();
            if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
                LogAt(Log(), kName, 1044, "查询历史记录失败: %s, P2PID: %s", history.ErrorText().c_str(), entry.P2PID);
                failRest(entry.P2PID, HandOutFailure::HistoryRead);
                for (size_t k = 0; k < taken.size(); ++k) {
                    results[firsts[k]].status = -1; // nothing recorded yet
                    results[firsts[k]].failure = HandOutFailure::HistoryRead;
                }
                return 0;
            }
            // The same P2PID twice in the pool (a file without the UNIQUE constraint): the
            // second must not be recorded for another camera of this batch.
            if (!recorded) {
                auto twin = takenIds.find(entry.P2PID);
                if (twin != takenIds.end()) {
                    recorded = true;
                    earlier = results[twin->second].record;
                }
            }
            const bool accepted =
                filter == nullptr || filter->AcceptPoolEntry(entry, recorded ? &earlier : nullptr, requests[req]);

            if (recorded || !accepted) {
                if (recorded) {
                    LogAt(Log(), kName, 1067, "%s 已分配给 %s, 从可用表中删除", entry.P2PID, earlier.SerialNo);
                }
                remove.BindInt64(1, rowids[c]);
                if (CommitWithRetry(pool, [&] {
                        const int step = remove.Step();
                        remove.Reset();
                        if (step != SQLITE_DONE) {
                            error = pool.ErrorText();
                        }
                        return step;
                    }, error) != SQLITE_OK) {
                    LogAt(Log(), kName, 1078, "删除%s失败: %s", entry.P2PID, error.c_str());
                    failRest(entry.P2PID, HandOutFailure::Removal);
                    stop = true; // the entries taken so far still go out
                }
                continue;
            }

            CopyAvailInto(record, entry);
            record.Type = type;
            SetField(record.SerialNo, requests[req].serialNo.c_str());
            SetField(record.UUID, requests[req].uuid.c_str());
            SetField(record.DeviceType, requests[req].deviceType.c_str());
            record.AllocTime = now;
            record.UploadTime = 0;
            takenIds.emplace(entry.P2PID, req);
            taken.push_back(rowids[c]);
        }
    }
    if (taken.empty()) {
        return 0;
    }

    // Every record first, in one commit, synced; only then the pool rows. A cut in between
    // leaves the entries in both files, and the check above finishes them on the next call.
    const std::string allocText = FormatDbTime(now);
    std::vector<std::string> importTexts;
    importTexts.reserve(taken.size());
    for (size_t k = 0; k < taken.size(); ++k) {
        importTexts.push_back(FormatDbTime(results[firsts[k]].record.ImportTime));
    }
    auto insertAll = [&] {
        return StepEach(
            history, insert, taken.size(),
            [&](size_t k) {
                const size_t req = firsts[k];
                const P2pHistoryInfo& record = results[req].record;
                insert.BindText(1, record.P2PID);
                // The whole serial number: the services look it up whole, and a serial longer
                // than the record's field stored cut would never be found again.
                insert.BindText(2, requests[req].serialNo);
                insert.BindText(3, record.UUID);
                insert.BindText(4, record.DeviceType);
                insert.BindText(5, record.P2PDATA);
                insert.BindText(6, importTexts[k]);
                insert.BindText(7, allocText);
            },
            error);
    };
    if (CommitWithRetry(history, insertAll, error) != SQLITE_OK) {
        for (size_t k = 0; k < taken.size(); ++k) {
            P2pHistoryInfo& record = results[firsts[k]].record;
            LogAt(Log(), kName, 1129, "写入历史记录失败: %s, P2PID: %s, SerialNo: %s", error.c_str(), record.P2PID,
                  record.SerialNo);
            const std::string p2pid = record.P2PID;
            std::memset(&record, 0, sizeof record);
            SetField(record.P2PID, p2pid.c_str());
            results[firsts[k]].status = -1;
            results[firsts[k]].failure = HandOutFailure::Record;
        }
        return 0;
    }
    for (size_t k = 0; k < taken.size(); ++k) {
        results[firsts[k]].status = 1;
    }
    // This removal need not survive a power cut (the records above already keep the entries
    // from a second camera), only stay atomic: NORMAL saves syncs.
    pool.Exec("PRAGMA synchronous=NORMAL");
    auto removeAll = [&] {
        return StepEach(pool, remove, taken.size(), [&](size_t k) { remove.BindInt64(1, taken[k]); }, error);
    };
    if (CommitWithRetry(pool, removeAll, error) != SQLITE_OK) {
        // Recorded, so handed out; the next call or the start-up purge removes them.
        for (size_t k = 0; k < taken.size(); ++k) {
            LogAt(Log(), kName, 1151, "删除%s失败: %s", results[firsts[k]].record.P2PID, error.c_str());
        }
    }
    return static_cast<int>(taken.size());
}

int CMyDataInfP2p::PurgeHandedOutFromPool(int type)
{
    const std::string poolPath = GetAvailableDbPath(type);
    const std::string historyPath = GetHistoryDbPath(type);
    if (poolPath.empty() || historyPath.empty()) {
        return kNoFiles;
    }
    if (!DbFileExists(poolPath) || !DbFileExists(historyPath)) {
        return 0;
    }
    // Pool before history, as in HandOutFromPool; the session takes the pool lock again.
    DbFileLock poolLock(*this, poolPath);
    DbFileLock historyLock(*this, historyPath);
    DbFileSession file(*this, poolPath);
    if (!file.IsOpen()) {
        return 0;
    }
    DbConnection& pool = file.Db();
    DbStatement attach;
    if (attach.Prepare(pool, "ATTACH DATABASE ? AS h") != SQLITE_OK) {
        return 0;
    }
    attach.BindText(1, GbkToUtf8(historyPath)); // a bound value reaches SQLite unconverted
    int rc = attach.Step();
    attach.Finalize();
    if (rc != SQLITE_DONE) {
        LogAt(Log(), "CMyDataInfP2p::PurgeHandedOutFromPool", 1184, "打开数据库失败: %s, 文件: %s",
              pool.ErrorText().c_str(), historyPath.c_str());
        return 0;
    }
    std::string error;
    // The legacy migration purges on its own thread while a service may be counting.
    if (RetryWhileBusy([&] {
            return pool.Exec("DELETE FROM main." + m_availTable + " WHERE P2PID IN (SELECT P2PID FROM h.history)",
                             &error);
        }) != SQLITE_OK) {
        LogAt(Log(), "CMyDataInfP2p::PurgeHandedOutFromPool", 1193, "执行SQL失败: %s", error.c_str());
        return 0;
    }
    int removed = sqlite3_changes(pool.Get());
    if (removed > 0) {
        LogAt(Log(), "CMyDataInfP2p::PurgeHandedOutFromPool", 1200, "type=%d, 从可用表中删除已分配的ID %d 个", type,
              removed);
    }
    return removed;
}
