// MakeTestRecordTarget and MakeTestRecordSource (storage/TestRecordFile.h) live here, the one
// layer that sees both places.
#include "storage/StorageSite.h"
#include "storage/TestRecordFile.h"
#include "storage/pg/PgTestRecords.h"

// A set shared pool URL sends test records to the database; otherwise they go to the local file in
// dbFolder. Both functions choose the same way, so a station reads from where it writes.
std::unique_ptr<ITestRecordTarget> MakeTestRecordTarget(const StorageSite& site)
{
    if (!site.poolUrl.empty()) {
        return std::make_unique<PgTestRecords>(site.poolUrl);
    }
    return std::make_unique<TestRecordFile>(TestRecordFilePath(site.dbFolder));
}

std::unique_ptr<ITestRecordSource> MakeTestRecordSource(const StorageSite& site)
{
    if (!site.poolUrl.empty()) {
        return std::make_unique<PgTestRecords>(site.poolUrl);
    }
    return std::make_unique<TestRecordFile>(TestRecordFilePath(site.dbFolder));
}
