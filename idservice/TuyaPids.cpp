/*
 * Reads the three product IDs from the kSection section of the configuration, passing each
 * built-in constant to Get as its default. The second overload first builds that configuration
 * from the site's program and working folders.
 */
#include "idservice/TuyaPids.h"

#include "app/ConfigIni.h"
#include "idservice/IdServiceSite.h"

namespace {

constexpr const char* kSection = "Tuya";
constexpr const char* kDefaultIpcPid = "cvipc7k2m9q4x1ta";
constexpr const char* kDefaultNvrPid = "cvnvr3h8p5w2z6rb";
constexpr const char* kDefaultNvrSubPid = "cvsub4d9j2n7s5vc";

} // namespace

TuyaPids LoadTuyaPids(const CConfigIni& ini)
{
    TuyaPids pids;
    pids.ipc = ini.Get(kSection, "IpcPid", kDefaultIpcPid);
    pids.nvr = ini.Get(kSection, "NvrPid", kDefaultNvrPid);
    pids.nvrSub = ini.Get(kSection, "NvrSubPid", kDefaultNvrSubPid);
    return pids;
}

TuyaPids LoadTuyaPids(const IdServiceSite& site)
{
    return LoadTuyaPids(CConfigIni::ForFolders(site.programFolder, site.workingFolder));
}
