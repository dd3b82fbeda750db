// MakeTestRecordTarget and MakeTestRecordSource (storage/TestRecordFile.h) live here, the one
// layer that sees both places.
#include "storage/StorageSite.h"
#include "storage/TestRecordFile.h"

std::unique_ptr<ITestRecordTarget> MakeTestRecordTarget(const StorageSite& site)
{
    return std::make_unique<TestRecordFile>(TestRecordFilePath(site.dbFolder));
}

std::unique_ptr<ITestRecordSource> MakeTestRecordSource(const StorageSite& site)
{
    return std::make_unique<TestRecordFile>(TestRecordFilePath(site.dbFolder));
}
