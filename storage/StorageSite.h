#pragma once

#include "storage/LogSink.h"

#include <memory>
#include <string>

// Where a storage object and the ID services work: the database folder of the pool and history
// files and the log their lines go to. Whoever builds them hands it in (the station from its
// application object, the tools from their options, tests a temporary folder), so nothing
// below looks for a global or the environment.
struct StorageSite {
    std::string dbFolder;          // GBK, as every path the station hands to SQLite; no trailing "/"
    std::shared_ptr<ILogSink> log; // never null
    // The factory's shared pool (app/PoolSetting.h): a libpq connection URI, "" for the files
    // of dbFolder; and this station's name in its history (GBK).
    std::string poolUrl = {};
    std::string poolStation = {};
};

// The site of a working folder (file system text, UTF-8): its "db" folder, in GBK.
StorageSite StorageSiteIn(const std::string& workingFolder, std::shared_ptr<ILogSink> log);

struct PoolSetting;
// The site with the pool the setting names: the shared pool, or the folder's files when none.
StorageSite WithPool(StorageSite site, const PoolSetting& pool);
