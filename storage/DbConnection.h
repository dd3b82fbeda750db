#pragma once

#include <string>

struct sqlite3;

// Owns one SQLite connection and closes it on every path out of a scope. Declare it after the
// file lock that guards it, so the file is closed before the lock is released.
class DbConnection {
public:
    DbConnection() = default;
    ~DbConnection();
    DbConnection(const DbConnection&) = delete;
    DbConnection& operator=(const DbConnection&) = delete;

    // DbOpen on the GBK path. On failure the handle is kept for ErrorText() until Close().
    int Open(const std::string& path);
    void Close();

    sqlite3* Get() const { return db_; }
    bool IsOpen() const { return db_ != nullptr; }
    // SQLite's message for this connection, in GBK.
    std::string ErrorText() const;

    // DbExec; on failure *error (when given) receives SQLite's message in GBK.
    int Exec(const std::string& sql, std::string* error = nullptr);

private:
    sqlite3* db_ = nullptr;
};
