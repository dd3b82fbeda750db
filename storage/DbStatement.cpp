/*
 * Wraps one SQLite prepared statement. Prepare finalizes any earlier handle before DbPrepare
 * stores a new one, the bind, step, reset and column calls pass straight through to SQLite on that
 * handle, and the destructor finalizes it.
 */
#include "storage/DbStatement.h"

#include "storage/DbAccess.h"
#include "storage/DbConnection.h"

#include <sqlite3.h>

DbStatement::~DbStatement()
{
    Finalize();
}

int DbStatement::Prepare(const DbConnection& db, const std::string& sql)
{
    // Finalizing first keeps a second Prepare on the same object from leaking the earlier handle.
    Finalize();
    return DbPrepare(db.Get(), sql, &stmt_);
}

void DbStatement::Finalize()
{
    if (stmt_ != nullptr) {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
    }
}

int DbStatement::BindText(int index, std::string_view value)
{
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may end after the call; the
    // explicit length keeps embedded zero bytes.
    return sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
}

int DbStatement::BindText(int index, const char* value)
{
    return sqlite3_bind_text(stmt_, index, value, -1, SQLITE_TRANSIENT);
}

int DbStatement::BindInt64(int index, int64_t value)
{
    return sqlite3_bind_int64(stmt_, index, value);
}

int DbStatement::Step()
{
    return sqlite3_step(stmt_);
}

int DbStatement::Reset()
{
    return sqlite3_reset(stmt_);
}

const char* DbStatement::ColumnText(int column) const
{
    // The pointer stays valid only until the next Step, Reset or Finalize.
    return reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
}

int64_t DbStatement::ColumnInt64(int column) const
{
    return sqlite3_column_int64(stmt_, column);
}
