#pragma once

#include <string>

class DbConnection;

// One transaction on a connection: rolled back when the scope ends without a commit, so an
// early return or a failed step never leaves half a change behind.
class DbTransaction {
public:
    explicit DbTransaction(DbConnection& db) : db_(db) {}
    ~DbTransaction();
    DbTransaction(const DbTransaction&) = delete;
    DbTransaction& operator=(const DbTransaction&) = delete;

    // "BEGIN IMMEDIATE" takes the write lock at once, so a busy file fails here, before any work.
    int Begin(const std::string& sql = "BEGIN IMMEDIATE", std::string* error = nullptr);
    // Returns SQLite's code; a failed commit leaves the transaction open for another try.
    int Commit(const std::string& sql = "COMMIT", std::string* error = nullptr);
    void Rollback();
    bool IsActive() const { return active_; }

private:
    DbConnection& db_;
    bool active_ = false;
};
