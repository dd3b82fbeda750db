#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct sqlite3_stmt;
class DbConnection;

// Owns one prepared statement and finalizes it on every path out of a scope.
class DbStatement {
public:
    DbStatement() = default;
    ~DbStatement();
    DbStatement(const DbStatement&) = delete;
    DbStatement& operator=(const DbStatement&) = delete;

    // DbPrepare of the GBK text; returns SQLite's code.
    int Prepare(const DbConnection& db, const std::string& sql);
    void Finalize();
    bool IsPrepared() const { return stmt_ != nullptr; }
    sqlite3_stmt* Get() const { return stmt_; }

    // Binds the bytes as they are (SQLite copies them); index from 1.
    int BindText(int index, std::string_view value);
    int BindText(int index, const std::string& value) { return BindText(index, std::string_view(value)); }
    int BindText(int index, const char* value); // up to the terminating zero
    int BindInt64(int index, int64_t value);
    int Step();
    int Reset();

    // nullptr for a NULL column.
    const char* ColumnText(int column) const;
    int64_t ColumnInt64(int column) const;

private:
    sqlite3_stmt* stmt_ = nullptr;
};
