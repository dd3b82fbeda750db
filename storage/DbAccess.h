#pragma once

#include <string>

struct sqlite3;
struct sqlite3_stmt;

// Thin wrappers over SQLite for the station's 8-bit text: the path and the SQL text are GBK
// and reach SQLite as UTF-8 (so identifiers such as the pool table name are stored as UTF-8).
// Values bound to parameters and column texts read back pass unchanged. Each returns SQLite's
// result code as it is.

// sqlite3_open: creates a missing file; a connection comes back even when the open fails.
int DbOpen(const std::string& path, sqlite3** db);
// sqlite3_prepare_v2 of the whole text.
int DbPrepare(sqlite3* db, const std::string& sql, sqlite3_stmt** stmt);
// sqlite3_exec without a row callback; *errmsg (when asked for) must go to sqlite3_free.
int DbExec(sqlite3* db, const std::string& sql, char** errmsg);

// File-system lookup of the exact path; never creates anything.
bool DbFileExists(const std::string& path);

// SQLite's message for the connection, in GBK for the debug log.
std::string DbErrorText(sqlite3* db);
// An error text from sqlite3_exec, in GBK.
std::string DbErrorText(const char* utf8);
