#pragma once

#include "storage/StorageSite.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class DbFileSession;

// Base of the station's storage objects: knows its site (database folder and log), keeps one
// lock per database file path and runs single SQL texts on a file. No connection
// outlives a call: every operation opens its file, works and closes it.
//
// Locks are per object: two objects on the same file are kept apart only by SQLite's own
// file locking, which fails at once when the file is busy (no busy handler is set).
class CMyDataInfBase {
public:
    // Files in the site's database folder, which is created when missing; lines to its log.
    explicit CMyDataInfBase(const StorageSite& site);
    virtual ~CMyDataInfBase();
    CMyDataInfBase(const CMyDataInfBase&) = delete;
    CMyDataInfBase& operator=(const CMyDataInfBase&) = delete;

    // Takes the lock of the path (spelled byte for byte as given); "" does nothing.
    // Recursive for the thread that holds it.
    void LockDbFile(const std::string& path);
    void UnlockDbFile(const std::string& path);

    // Runs one SQL text (GBK) on the file; 1 on success, 0 on any failure (logged).
    int ExcSQL(const std::string& path, const std::string& sql);
    // The same for a statement with "?" parameters, each bound to the value in turn as text.
    // The failure line shows the statement with the values quoted in place.
    int ExcSQL(const std::string& path, const std::string& sql, const std::vector<std::string>& values);

    // Folder of every pool and history file (GBK, no trailing "/").
    const std::string& DbFolder() const { return m_dbFolder; }
    const StorageSite& Site() const { return m_site; }
    ILogSink& Log() const { return *m_site.log; }

protected:
    StorageSite m_site;
    std::string m_dbFolder;

private:
    // false, with the open failure logged, when the session's file did not open.
    bool LogOpenFailure(DbFileSession& file, const std::string& path);
    std::recursive_mutex* FindLock(const std::string& path, bool create);

    std::mutex m_tableGuard;
    std::map<std::string, std::unique_ptr<std::recursive_mutex>> m_locks;
};
