/*
 * Passes GBK paths and SQL to SQLite after converting them to UTF-8, and turns SQLite's UTF-8
 * messages back into GBK.
 */
#include "storage/DbAccess.h"

#include "app/TextCodec.h"

#include <sqlite3.h>
#include <sys/stat.h>

int DbOpen(const std::string& path, sqlite3** db)
{
    return sqlite3_open(GbkToUtf8(path).c_str(), db);
}

int DbPrepare(sqlite3* db, const std::string& sql, sqlite3_stmt** stmt)
{
    return sqlite3_prepare_v2(db, GbkToUtf8(sql).c_str(), -1, stmt, nullptr);
}

int DbExec(sqlite3* db, const std::string& sql, char** errmsg)
{
    return sqlite3_exec(db, GbkToUtf8(sql).c_str(), nullptr, nullptr, errmsg);
}

bool DbFileExists(const std::string& path)
{
    if (path.empty()) {
        return false;
    }
    struct stat st {};
    // stat gets the same UTF-8 name that DbOpen hands to SQLite, so the check matches the file an
    // open would find.
    return ::stat(GbkToUtf8(path).c_str(), &st) == 0;
}

std::string DbErrorText(sqlite3* db)
{
    return DbErrorText(sqlite3_errmsg(db));
}

std::string DbErrorText(const char* utf8)
{
    // A null message gives an empty text.
    return utf8 == nullptr ? std::string() : Utf8ToGbk(utf8);
}
