#pragma once

#include "idservice/IdServiceSite.h"

#include <string>
#include <vector>

class TempSite;

// What a service window takes from the program, all in the temporary documents folder (its
// program folder holds no config.ini, so the Tuya PIDs are the built-in ones).
IdServiceSite WindowSite(const TempSite& dir);

// Pools and histories as the imports and earlier runs leave them, through the storage layer,
// in the site's database folder.

// Imports the IDs in this order; P2PDATA is the hex text of the ID. Returns the rows stored.
int ImportIds(const StorageSite& site, int type, const std::vector<std::string>& ids);
int PoolCount(const StorageSite& site, int type);
int HistoryCount(const StorageSite& site, int type);
// Records a hand-out of an earlier run; 1 when stored.
int AddHistory(const StorageSite& site, int type, const std::string& p2pid, const std::string& serial);
