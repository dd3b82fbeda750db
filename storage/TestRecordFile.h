#pragma once

#include "storage/TestRecord.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;
struct StorageSite;

// Where the test records go: the station's own file, or the shared database (storage/pg).
class ITestRecordTarget {
public:
    virtual ~ITestRecordTarget() = default;
    // Writes the records in one transaction: a new one (id 0) gets its id, the others are
    // replaced whole. On failure nothing of the call stays, every id is as it was, and why
    // says what went wrong (UTF-8).
    virtual bool Write(const std::vector<TestRecord*>& records, std::string& why) = 0;
    // Where the records go, for messages (UTF-8).
    virtual std::string Describe() const = 0;
};

// Where the query and benchmate-records read them.
// The key as the records hold it: without a P2P ID's isolation suffix ("TQAA-000002-ABCDE@001").
std::string TestRecordSearchKey(const std::string& key);

class ITestRecordSource {
public:
    virtual ~ITestRecordSource() = default;
    // Tests whose serial number, P2P ID or MAC address is key, or when none is, begins with key
    // (ASCII case ignored; a P2P ID as a window shows it, with its isolation suffix "@001",
    // counts without it), oldest first, at most limit; without their lines.
    virtual bool Search(const std::string& key, size_t limit, std::vector<TestRecord>& out, std::string& why) = 0;
    // Tests started in [fromMs, toMs), oldest first, without their lines, at most limit.
    virtual bool SearchDates(int64_t fromMs, int64_t toMs, size_t limit, std::vector<TestRecord>& out,
                             std::string& why) = 0;
    // The whole record of one test (lines included); false when there is none.
    virtual bool Read(int64_t id, TestRecord& out, std::string& why) = 0;
    // Every test started in [fromMs, toMs), oldest first, lines included; the callback may stop it.
    virtual bool Export(int64_t fromMs, int64_t toMs, const std::function<bool(const TestRecord&)>& row,
                        std::string& why) = 0;
};

// db/testrecords.db: one table, one row per camera test (schema version kTestRecordVersion in
// PRAGMA user_version), in WAL mode. One connection writes (the writer thread's); readers
// open their own and never wait for it.
inline constexpr int kTestRecordVersion = 1;

// "<dbFolder>/testrecords.db" (GBK, as the folder).
std::string TestRecordFilePath(const std::string& dbFolder);

class TestRecordFile : public ITestRecordTarget, public ITestRecordSource {
public:
    explicit TestRecordFile(std::string path); // GBK
    ~TestRecordFile() override;
    TestRecordFile(const TestRecordFile&) = delete;
    TestRecordFile& operator=(const TestRecordFile&) = delete;

    bool Write(const std::vector<TestRecord*>& records, std::string& why) override;
    std::string Describe() const override;

    // A file that does not exist reads as empty.
    bool Search(const std::string& key, size_t limit, std::vector<TestRecord>& out, std::string& why) override;
    bool SearchDates(int64_t fromMs, int64_t toMs, size_t limit, std::vector<TestRecord>& out,
                     std::string& why) override;
    bool Read(int64_t id, TestRecord& out, std::string& why) override;
    bool Export(int64_t fromMs, int64_t toMs, const std::function<bool(const TestRecord&)>& row,
                std::string& why) override;

private:
    bool OpenForWriting(std::string& why);
    void CloseWriter();
    // 1 open, 0 no file yet, -1 failed.
    int OpenForReading(std::string& why);
    bool Select(const std::string& where, const std::function<void(sqlite3_stmt*)>& bind, bool withLines, size_t limit,
                const std::function<bool(const TestRecord&)>& row, std::string& why);

    std::string path_;
    sqlite3* writer_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* update_ = nullptr;
    sqlite3* reader_ = nullptr;
};

// Where the site's test records are: the shared database when the site names one (a table of
// its own beside the pool, a station column telling the stations apart), else
// db/testrecords.db. Defined in storage/pg/TestRecordChoice.cpp, the layer that sees both.
std::unique_ptr<ITestRecordTarget> MakeTestRecordTarget(const StorageSite& site);
std::unique_ptr<ITestRecordSource> MakeTestRecordSource(const StorageSite& site);
