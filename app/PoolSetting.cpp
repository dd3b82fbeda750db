#include "app/PoolSetting.h"

#include "app/ConfigIni.h"
#include "app/TextCodec.h"

#include <climits>
#include <cstdlib>
#include <unistd.h>

namespace {

std::string Trimmed(std::string s)
{
    const char* space = " \t\r\n";
    s.erase(0, s.find_first_not_of(space));
    s.erase(s.find_last_not_of(space) + 1);
    return s;
}

} // namespace

std::string HostName()
{
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
        return "localhost";
    }
    return name;
}

PoolSetting ReadPoolSetting(const CConfigIni& ini, const char* envUrl, const char* envStation)
{
    PoolSetting s;
    if (envUrl != nullptr && *envUrl != '\0') {
        s.url = Trimmed(envUrl);
        s.urlFrom = "BENCHMATE_POOL_URL";
    } else {
        s.url = Trimmed(ini.Get("Pool", "Url"));
        s.urlFrom = "config.ini [Pool] Url";
    }
    // The station's name goes to the database as GBK text: the environment's UTF-8 is
    // converted, and config.ini's bytes (the station's text) pass through the codec so that a
    // byte sequence GBK lacks cannot make the server refuse every hand-out.
    if (envStation != nullptr && *envStation != '\0') {
        s.station = Utf8ToGbk(Trimmed(envStation));
    } else {
        s.station = Utf8ToGbk(GbkToUtf8(Trimmed(ini.Get("Pool", "Station"))));
    }
    if (s.station.empty()) {
        s.station = Utf8ToGbk(HostName());
    }
    return s;
}

PoolSetting ReadPoolSetting(const CConfigIni& ini)
{
    return ReadPoolSetting(ini, std::getenv("BENCHMATE_POOL_URL"), std::getenv("BENCHMATE_POOL_STATION"));
}
