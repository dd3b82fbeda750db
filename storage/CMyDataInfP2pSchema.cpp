// Creation of the pool and history files and the upgrades of older ones.
#include "storage/IdTypes.h"
#include "storage/P2pStoreParts.h"
#include "storage/SqlText.h"

#include <cstring>

namespace {

// Whether `path` is the pool file (or, with pool false, the history file) of a type whose
// duplicate check also looks entries up by their MAC address, which then gets an index.
bool IsMacAddressFile(const CMyDataInfP2p& store, const std::string& path, bool pool)
{
    bool isPool = false;
    const IdTypeInfo* type = FindIdType(store.TypeOfFile(path, &isPool));
    return type != nullptr && isPool == pool && type->duplicateKey == DuplicateKeyRule::MacAddress;
}

} // namespace

void CMyDataInfP2p::PrepareTypeFiles(int type)
{
    CheckTypeFiles(type);
    const std::string history = GetHistoryDbPath(type);
    if (!history.empty() && DbFileExists(history)) {
        // Finishes a hand-out that a power cut stopped between its two commits.
        PurgeHandedOutFromPool(type);
    }
}

void CMyDataInfP2p::CheckTypeFiles(int type)
{
    const std::string pool = GetAvailableDbPath(type);
    const std::string history = GetHistoryDbPath(type);
    if (pool.empty()) {
        return;
    }
    CheckAvailableDB(pool);
    if (DbFileExists(history)) {
        CheckHistoryDB(history);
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
    return StoreCode::kDone;
}

int CMyDataInfP2p::CheckHistoryDB(const std::string& path)
{
    if (DbFileExists(path)) {
        CheckHistoryTabUpdate(path);
    } else {
        CreateHistoryTab(path, "history");
    }
    CreateHistoryIndexes(path);
    return StoreCode::kDone;
}

int CMyDataInfP2p::CreateAvailableTab(const std::string& path)
{
    ExcSQL(path, "create table " + m_availTable +
                     " (P2PID TEXT NOT NULL UNIQUE, P2PDATA TEXT NOT NULL, ImportTime TEXT NOT NULL, "
                     "ImportIndex INTEGER PRIMARY KEY AUTOINCREMENT);");
    return StoreCode::kDone;
}

int CMyDataInfP2p::CreateHistoryTab(const std::string& path, const std::string& table)
{
    ExcSQL(path, "create table " + table +
                     " (  P2PID TEXT NOT NULL,  SerialNo TEXT NOT NULL,  UUID TEXT NOT NULL,  DeviceType TEXT NOT NULL,"
                     "  P2PDATA TEXT NOT NULL,  ImportTime TEXT NOT NULL,  AllocTime TEXT NOT NULL,  UploadTime TEXT,"
                     "  ReportTime TEXT,  PRIMARY KEY(P2PID, SerialNo));");
    return StoreCode::kDone;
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
        return StoreCode::kNone;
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
    return StoreCode::kNone;
}

// The NOCASE index serves the duplicate check's prefix ranges. A file upgraded to ImportIndex
// has it as a plain column, which needs its own index so the next hand-out is not a sort.
void CMyDataInfP2p::CreatePoolIndexes(const std::string& path, bool importIndexIsRowid)
{
    std::string sql =
        "CREATE INDEX IF NOT EXISTS idx_avail_p2pid_nocase ON " + m_availTable + " (P2PID COLLATE NOCASE);";
    if (!importIndexIsRowid) {
        sql += "CREATE INDEX IF NOT EXISTS idx_avail_importindex ON " + m_availTable + " (ImportIndex);";
    }
    if (IsMacAddressFile(*this, path, true)) {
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
    if (IsMacAddressFile(*this, path, false)) {
        sql += std::string("CREATE INDEX IF NOT EXISTS idx_history_macaddr_nocase ON history (") + kMacAddressOfP2pid +
               " COLLATE NOCASE);";
    }
    ExcSQL(path, sql);
}
