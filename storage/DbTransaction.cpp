/*
 * Scopes one transaction on a DbConnection. Begin marks it active only on SQLITE_OK, Commit clears
 * the mark once SQLite has left the transaction, and the destructor rolls back whatever is still
 * active.
 */
#include "storage/DbTransaction.h"

#include "storage/DbConnection.h"

#include <sqlite3.h>

DbTransaction::~DbTransaction()
{
    Rollback();
}

int DbTransaction::Begin(const std::string& sql, std::string* error)
{
    int rc = db_.Exec(sql, error);
    active_ = rc == SQLITE_OK;
    return rc;
}

int DbTransaction::Commit(const std::string& sql, std::string* error)
{
    if (!active_) {
        return SQLITE_MISUSE;
    }
    int rc = db_.Exec(sql, error);
    if (rc == SQLITE_OK || sqlite3_get_autocommit(db_.Get()) != 0) {
        // Either committed, or SQLite already ended the transaction on its own.
        active_ = false;
    }
    return rc;
}

void DbTransaction::Rollback()
{
    if (active_) {
        active_ = false;
        // A nonzero autocommit means SQLite already ended the transaction, so no ROLLBACK is sent.
        if (sqlite3_get_autocommit(db_.Get()) == 0) {
            db_.Exec("ROLLBACK");
        }
    }
}
