/*
 * Builds storage sites: the working folder's "db" folder in GBK, and a copy carrying the pool
 * setting's URL and station.
 */
#include "storage/StorageSite.h"

#include "app/PoolSetting.h"
#include "app/TextCodec.h"

StorageSite StorageSiteIn(const std::string& workingFolder, std::shared_ptr<ILogSink> log)
{
    return StorageSite{Utf8ToGbk(workingFolder + "/db"), std::move(log)};
}

StorageSite WithPool(StorageSite site, const PoolSetting& pool)
{
    site.poolUrl = pool.url;
    site.poolStation = pool.station;
    return site;
}
