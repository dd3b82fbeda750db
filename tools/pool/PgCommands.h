#pragma once

#include <string>
#include <vector>

struct IdServiceSite;

// benchmate-pool's commands on the shared pool ([Pool] Url or BENCHMATE_POOL_URL). Exit status
// as the tool's others: 0 done, 1 failed, 2 usage error.

// pg-init [--grant ROLE]: creates the shared pool's tables in the database, or upgrades older
// ones; then gives ROLE a station's rights.
int PgInitCommand(const IdServiceSite& site, const std::vector<std::string>& args);
// pg-import-local: copies this station's local pools and histories into the shared database.
int PgImportLocalCommand(const IdServiceSite& site, const std::vector<std::string>& args);
// pg-restore-check [--keep-out] LOG...: the hand-outs the debug logs name whose identity the
// shared pool holds again (a restore from a backup older than them); --keep-out sets them aside.
int PgRestoreCheckCommand(const IdServiceSite& site, const std::vector<std::string>& args);
// clears [N]: the latest N clears of the shared pool's pools, newest first.
int PgClearsCommand(const IdServiceSite& site, const std::vector<std::string>& args);
