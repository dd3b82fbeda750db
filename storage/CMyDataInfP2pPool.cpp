// The pool: the next entry, removal, the count, the imports and the clear.
#include "storage/DbTime.h"
#include "storage/P2pStoreParts.h"

#include <cstring>

namespace {

constexpr size_t kImportRowsPerStatement = 100; // 300 parameters, below every SQLite limit
// An import or a clear is the operator's action: it may wait this long for a file another
// program writes (benchmate-pool beside benchmate-idd, or the station beside either).
constexpr int kOperatorBusyWaitMs = 3000;

} // namespace

int CMyDataInfP2p::GetAvailableFromDb(int type, P2pAvailInfo& entry)
{
    TypeFileSession file(*this, GetAvailableDbPath(type));
    if (!file.IsOpen()) {
        return file.NotOpen(StoreCode::kNone);
    }
    DbStatement stmt;
    // rowid breaks ties among rows of an upgraded file that have no ImportIndex: import order.
    if (stmt.Prepare(file.Db(), "select P2PID, P2PDATA, ImportTime from " + m_availTable +
                                    " order by ImportIndex, rowid LIMIT 1;") != SQLITE_OK ||
        stmt.Step() != SQLITE_ROW) {
        return StoreCode::kNone;
    }
    ReadPoolRow(stmt, entry);
    return StoreCode::kDone;
}

int CMyDataInfP2p::DelAvailableFromDb(int type, const std::string& p2pid)
{
    const std::string path = GetAvailableDbPath(type);
    if (path.empty()) {
        return StoreCode::kNoSuchType;
    }
    const std::string sql = "delete from " + m_availTable + " where P2PID = ?";
    for (int attempt = 0; attempt < kBusyTries; ++attempt) {
        if (attempt > 0) {
            PauseBeforeRetry();
        }
        if (ExcSQL(path, sql, {p2pid}) == StoreCode::kDone) {
            return StoreCode::kDone;
        }
    }
    return StoreCode::kNone;
}

int CMyDataInfP2p::GetAvailableNum(int type)
{
    TypeFileSession file(*this, GetAvailableDbPath(type));
    if (!file.IsOpen()) {
        return 0; // also for a code without files: a count
    }
    DbStatement stmt;
    if (stmt.Prepare(file.Db(), "SELECT COUNT(P2PID) AS output FROM " + m_availTable) != SQLITE_OK) {
        LogAt(Log(), "CMyDataInfP2p::GetAvailableNum", 460, "准备SQL语句失败: %s", file.Db().ErrorText().c_str());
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
    TypeFileSession file(*this, GetAvailableDbPath(type));
    if (!file.IsOpen()) {
        return StoreCode::kNoSuchType; // also when the file cannot be opened
    }
    const std::string& path = file.Path();
    DbConnection& db = file.Db();
    // Another program (benchmate-pool beside benchmate-idd, or the other way round) may hold
    // the file for a moment; an import is the operator's action and can wait for it.
    sqlite3_busy_timeout(db.Get(), kOperatorBusyWaitMs);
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
    const std::string stamp = FormatDbTime(NowSeconds());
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
    for (int attempt = 1; IsBusy(rc) && txn.IsActive() && attempt < kBusyTries; ++attempt) {
        PauseBeforeRetry();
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
    TypeFileSession file(*this, GetAvailableDbPath(type));
    if (!file.IsOpen()) {
        return StoreCode::kNoSuchType; // also when the file cannot be opened
    }
    DbConnection& db = file.Db();
    sqlite3_busy_timeout(db.Get(), kOperatorBusyWaitMs); // as an import: the operator's action
    std::string error;
    if (db.Exec("DELETE FROM " + m_availTable, &error) != SQLITE_OK) {
        LogAt(Log(), "CMyDataInfP2p::ClearAvailableDB", 585, "清空表失败: %s", error.c_str());
        return StoreCode::kNone;
    }
    return StoreCode::kDone;
}
