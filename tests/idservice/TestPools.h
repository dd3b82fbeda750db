#pragma once

#include <string>
#include <vector>

// Pools and histories as the imports and earlier runs leave them, through the storage layer,
// in the database folder of $BENCHMATE_DOCUMENTS.

// Imports the IDs in this order; P2PDATA is the hex text of the ID. Returns the rows stored.
int ImportIds(int type, const std::vector<std::string>& ids);
int PoolCount(int type);
int HistoryCount(int type);
// Records a hand-out of an earlier run; 1 when stored.
int AddHistory(int type, const std::string& p2pid, const std::string& serial);
