#include "idservice/TuyaPids.h"

#include "app/BenchmateApp.h"
#include "app/ConfigIni.h"
#include "app/Folders.h"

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

TuyaPids LoadTuyaPids()
{
    const CBenchmateApp& app = AfxGetBenchmateApp();
    // Tools that never set up the application's folders still find the program's config.ini.
    std::string program = app.m_programFolder;
    if (program.empty()) {
        program = GetProgramFolder();
        if (program.size() > 1 && program.back() == '/') {
            program.pop_back();
        }
    }
    std::string working = app.m_workingFolder;
    if (working.empty()) {
        working = WorkingFolderOf(GetSharedDocumentsFolder());
    }
    return LoadTuyaPids(CConfigIni::ForFolders(program, working));
}
