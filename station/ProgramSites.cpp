/*
 * Builds the storage and ID service sites from the application object. When the object has no
 * folders set, it falls back to the working folder under the shared documents folder and to the
 * program folder.
 */
#include "station/ProgramSites.h"

#include "app/BenchmateApp.h"
#include "app/ConfigIni.h"
#include "app/Folders.h"
#include "app/PoolSetting.h"

#include <memory>

namespace {

std::string WorkingFolder(const CBenchmateApp& app)
{
    return app.m_workingFolder.empty() ? WorkingFolderOf(GetSharedDocumentsFolder()) : app.m_workingFolder;
}

std::string ProgramFolder(const CBenchmateApp& app)
{
    std::string program = app.m_programFolder;
    if (program.empty()) {
        program = GetProgramFolder();
        // A trailing slash is removed unless the path is a single character, such as "/".
        if (program.size() > 1 && program.back() == '/') {
            program.pop_back();
        }
    }
    return program;
}

} // namespace

StorageSite ProgramStorageSite(CBenchmateApp& app)
{
    return WithPool(StorageSiteIn(WorkingFolder(app), std::make_shared<DebugLogSink>(app.DebugLog())),
                    ReadPoolSetting(CConfigIni::ForFolders(ProgramFolder(app), WorkingFolder(app))));
}

IdServiceSite ProgramIdServiceSite(CBenchmateApp& app)
{
    // Each call builds a new storage site, along with its log sink and pool setting.
    return IdServiceSite{ProgramStorageSite(app), ProgramFolder(app), WorkingFolder(app), GetSharedDocumentsFolder()};
}
