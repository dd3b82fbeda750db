/*
 * Wraps one sqlite3 handle. Open replaces any earlier handle, Close and the destructor release it,
 * and Exec returns SQLite's code with its message turned into GBK.
 */
#include "storage/DbConnection.h"

#include "storage/DbAccess.h"

#include <sqlite3.h>

DbConnection::~DbConnection()
{
    Close();
}

int DbConnection::Open(const std::string& path)
{
    Close();
    return DbOpen(path, &db_);
}

void DbConnection::Close()
{
    if (db_ != nullptr) {
        // _v2: a statement still alive somewhere cannot keep the file open for good.
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

std::string DbConnection::ErrorText() const
{
    return DbErrorText(db_);
}

int DbConnection::Exec(const std::string& sql, std::string* error)
{
    char* msg = nullptr;
    int rc = DbExec(db_, sql, &msg);
    if (rc != SQLITE_OK && error != nullptr) {
        *error = msg != nullptr ? DbErrorText(msg) : ErrorText();
    }
    // The message is freed on success too, and sqlite3_free accepts a null pointer.
    sqlite3_free(msg);
    return rc;
}
