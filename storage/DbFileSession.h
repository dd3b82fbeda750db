#pragma once

#include "storage/DbConnection.h"
#include "storage/DbFileLock.h"

#include <sqlite3.h>

#include <string>

// The "open" and "close" of every storage operation: the file's lock, then the connection;
// at the end of the scope the connection is closed before the lock is let go, on every path.
class DbFileSession {
public:
    DbFileSession(CMyDataInfBase& owner, const std::string& path) : lock_(owner, path)
    {
        opened_ = db_.Open(path) == SQLITE_OK;
    }
    DbFileSession(const DbFileSession&) = delete;
    DbFileSession& operator=(const DbFileSession&) = delete;

    bool IsOpen() const { return opened_; }
    DbConnection& Db() { return db_; }

private:
    DbFileLock lock_; // declared first: released last
    DbConnection db_;
    bool opened_ = false;
};
