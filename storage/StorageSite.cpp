#include "storage/StorageSite.h"

#include "app/TextCodec.h"

StorageSite StorageSiteIn(const std::string& workingFolder, std::shared_ptr<ILogSink> log)
{
    return StorageSite{Utf8ToGbk(workingFolder + "/db"), std::move(log)};
}
