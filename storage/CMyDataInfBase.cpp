/*
 * Gives the storage objects a table of recursive locks, one per database file path, and two ways
 * to run SQL on a file. A lock is made on the first LockDbFile of its path and kept in the map,
 * under m_tableGuard, until the object is destroyed. Each ExcSQL opens the file through a
 * DbFileSession, logs an open or execution failure, and returns 1 or 0.
 */
#include "storage/CMyDataInfBase.h"

#include "app/Folders.h"
#include "app/TextCodec.h"
#include "storage/DbFileSession.h"
#include "storage/DbStatement.h"
#include "storage/SqlText.h"

#include <sqlite3.h>

CMyDataInfBase::CMyDataInfBase(const StorageSite& site) : m_site(site), m_dbFolder(site.dbFolder)
{
    // Paths are kept in the station's 8-bit text; DbOpen turns them back into UTF-8.
    CreateFolderPath(GbkToUtf8(m_dbFolder));
}

CMyDataInfBase::~CMyDataInfBase()
{
    std::lock_guard guard(m_tableGuard);
    m_locks.clear();
}

std::recursive_mutex* CMyDataInfBase::FindLock(const std::string& path, bool create)
{
    std::lock_guard guard(m_tableGuard);
    // Paths are compared byte for byte, so "a/x.db" and "a//x.db" get two separate locks.
    auto it = m_locks.find(path);
    if (it == m_locks.end()) {
        if (!create) {
            return nullptr;
        }
        // The map owns each mutex through a unique_ptr, so the returned pointer stays valid after
        // the guard is released.
        it = m_locks.emplace(path, std::make_unique<std::recursive_mutex>()).first;
    }
    return it->second.get();
}

void CMyDataInfBase::LockDbFile(const std::string& path)
{
    if (path.empty()) {
        return;
    }
    // Waited for outside the table guard, so one busy file never holds up the others.
    FindLock(path, true)->lock();
}

void CMyDataInfBase::UnlockDbFile(const std::string& path)
{
    if (path.empty()) {
        return;
    }
    // A path that was never locked has no entry; nothing is created and nothing is unlocked.
    if (std::recursive_mutex* lock = FindLock(path, false)) {
        lock->unlock();
    }
}

bool CMyDataInfBase::LogOpenFailure(DbFileSession& file, const std::string& path)
{
    if (!file.IsOpen()) {
        LogAt(Log(), "CMyDataInfBase::ExcSQL", 63, "打开数据库失败: %s, 文件: %s", file.Db().ErrorText().c_str(),
              path.c_str());
    }
    return file.IsOpen();
}

int CMyDataInfBase::ExcSQL(const std::string& path, const std::string& sql)
{
    DbFileSession file(*this, path);
    if (!LogOpenFailure(file, path)) {
        return 0;
    }
    DbConnection& db = file.Db();
    std::string error;
    if (db.Exec(sql, &error) != SQLITE_OK) {
        LogAt(Log(), "CMyDataInfBase::ExcSQL", 78, "执行SQL失败: %s, SQL: %s", error.c_str(), sql.c_str());
        return 0;
    }
    return 1;
}

int CMyDataInfBase::ExcSQL(const std::string& path, const std::string& sql, const std::vector<std::string>& values)
{
    DbFileSession file(*this, path);
    if (!LogOpenFailure(file, path)) {
        return 0;
    }
    DbConnection& db = file.Db();
    DbStatement stmt;
    int rc = stmt.Prepare(db, sql);
    // Parameters are numbered from 1, so values {"a","b"} bind ?1 to "a" and ?2 to "b"; binding
    // stops at the first failure.
    for (size_t i = 0; rc == SQLITE_OK && i < values.size(); ++i) {
        rc = stmt.BindText(static_cast<int>(i + 1), values[i]);
    }
    if (rc == SQLITE_OK) {
        // Any rows the statement returns are stepped through and dropped until SQLITE_DONE or an
        // error.
        do {
            rc = stmt.Step();
        } while (rc == SQLITE_ROW);
    }
    // rc holds the prepare or bind failure when stepping was skipped, otherwise the last step's
    // result.
    if (rc != SQLITE_OK && rc != SQLITE_DONE) {
        LogAt(Log(), "CMyDataInfBase::ExcSQL", 103, "执行SQL失败: %s, SQL: %s", db.ErrorText().c_str(),
              ExpandSqlForLog(sql, values).c_str());
        return 0;
    }
    return 1;
}
