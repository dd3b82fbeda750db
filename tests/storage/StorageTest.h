#pragma once

#include "storage/CMyDataInfP2p.h"
#include "tests/support/TempSite.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

struct sqlite3;

// A fresh documents folder per test (so <docs>/crv/db is empty), with the storage's log lines
// kept for the test to read.
class StorageTest : public ::testing::Test {
protected:
    // The lines logged since the last call.
    std::vector<std::string> TakeLog() { return site_.Log().Take(); }
    // How many of `lines` start "[<name>:<number>] <text>".
    static int CountLines(const std::vector<std::string>& lines, const std::string& name, const std::string& text)
    {
        return CountLogLines(lines, name, text);
    }

    const StorageSite& Site() const { return site_.Site(); }
    std::string Folder() const { return site_.DbFolder(); }
    const TempDir& Dir() const { return site_.Dir(); }

private:
    TempSite site_;
};

// A plain SQLite connection for building fixtures and checking files behind the storage
// object's back. SQL and paths are GBK like the station's, converted as DbOpen does.
class RawDb {
public:
    explicit RawDb(const std::string& path);
    ~RawDb();
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    int Exec(const std::string& sql);
    // First column of every row, as text ("<null>" for NULL).
    std::vector<std::string> Column(const std::string& sql, const std::vector<std::string>& values = {});
    std::string Value(const std::string& sql, const std::vector<std::string>& values = {});
    // EXPLAIN QUERY PLAN details joined by " | ".
    std::string Plan(const std::string& sql);
    sqlite3* Get() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

P2pAvailInfo MakeEntry(const std::string& p2pid, const std::string& data = "DATA");
P2pHistoryInfo MakeRecord(const std::string& p2pid, const std::string& serial, const std::string& uuid = "UUID",
                          const std::string& deviceType = "IPC");
P2pImportBatch MakeBatch(const std::vector<std::string>& ids);

// The pool table name as the file holds it (UTF-8) and as the station spells it (GBK).
extern const char* const kPoolTableGbk;
