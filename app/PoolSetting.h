#pragma once

#include <string>

class CConfigIni;

// Where the ID pools and hand-out histories are kept. `[Pool] Url` in config.ini, or
// BENCHMATE_POOL_URL over it, is a libpq connection URI of the factory's shared database;
// empty means the local SQLite files of the database folder. The URI may hold a password only
// through libpq's password or service file: one written into the URI itself is refused by the
// connection, and the URI is never logged or shown (PgConnection::Describe gives host and
// database).
//
// `[Pool] Station`, or BENCHMATE_POOL_STATION over it, names the station in the shared
// history's station column; the host name by default.
struct PoolSetting {
    std::string url;     // "" = the local files
    std::string urlFrom; // where url came from, for messages: "BENCHMATE_POOL_URL" or "config.ini [Pool] Url"
    std::string station; // the station's text (GBK), never empty

    bool Shared() const { return !url.empty(); }
};

// Reads the setting from config.ini and the environment.
PoolSetting ReadPoolSetting(const CConfigIni& ini);
// The same with the environment's values handed in (nullptr: unset), for tests.
PoolSetting ReadPoolSetting(const CConfigIni& ini, const char* envUrl, const char* envStation);

// The host name, the station's default name.
std::string HostName();
