#pragma once

#include "storage/TestRecordFile.h"

#include <memory>
#include <mutex>
#include <string>

class PgConnection;
class PgParams;

// The test records on the shared database: one table, benchmate_test_records, one row per
// camera test of every station (the station column tells them apart), with the columns of the
// station's own file. The table is created by the first station that writes (under the schema's
// advisory lock); it is apart from the pool's schema versions, so a database of either version
// takes it. Texts are UTF-8 (the connection speaks UTF-8, not the pool's GBK).
class PgTestRecords : public ITestRecordTarget, public ITestRecordSource {
public:
    explicit PgTestRecords(std::string uri);
    ~PgTestRecords() override;
    PgTestRecords(const PgTestRecords&) = delete;
    PgTestRecords& operator=(const PgTestRecords&) = delete;

    bool Write(const std::vector<TestRecord*>& records, std::string& why) override;
    std::string Describe() const override;

    bool Search(const std::string& key, size_t limit, std::vector<TestRecord>& out, std::string& why) override;
    bool SearchDates(int64_t fromMs, int64_t toMs, size_t limit, std::vector<TestRecord>& out,
                     std::string& why) override;
    bool Read(int64_t id, TestRecord& out, std::string& why) override;
    bool Export(int64_t fromMs, int64_t toMs, const std::function<bool(const TestRecord&)>& row,
                std::string& why) override;

    // The table's statement, for the tests and for a factory that creates it by hand.
    static const char* CreateTableSql();

private:
    bool Connect(std::string& why);
    bool Select(const std::string& where, PgParams& params, bool withLines, size_t limit,
                const std::function<bool(const TestRecord&)>& row, std::string& why);
    void Drop();

    std::string uri_;
    std::mutex mutex_; // the writer thread and a reader may share one object
    std::unique_ptr<PgConnection> db_;
    bool tableReady_ = false;
};
