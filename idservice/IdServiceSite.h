#pragma once

#include "storage/StorageSite.h"

#include <string>

// What the service windows and benchmate-pool take from the program that runs them: the
// storage site, and the folders of config.ini (the Tuya PIDs) and of the conversion tools'
// output. File system text (UTF-8), no trailing "/".
struct IdServiceSite {
    StorageSite storage;
    std::string programFolder;   // config.ini beside the program
    std::string workingFolder;   // <documents>/crv, config.ini's working copy
    std::string documentsFolder; // the Ali conversion writes under <documents>/kx20pro_available
};
