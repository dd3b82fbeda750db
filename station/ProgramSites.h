#pragma once

#include "idservice/IdServiceSite.h"
#include "storage/StorageSite.h"

class CBenchmateApp;

// The sites the station's service windows and record query work on, taken from its
// application object: the database folder in the working folder, the debug log, and the
// folders of config.ini. A folder the application object has not set up yet is found as
// CBenchmateApp::SetUpFolders would find it.
StorageSite ProgramStorageSite(CBenchmateApp& app);
IdServiceSite ProgramIdServiceSite(CBenchmateApp& app);
