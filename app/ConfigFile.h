#pragma once

#include "sdk/TqNetSdkCodes.h"

#include <string>

// What config.xml keeps between runs, with the values a first start uses.
struct StationConfig {
    int autoModifyIP = 1;
    int audioTest = 1;
    int autoReboot = 0;
    int hwDecoder = 1;
    int rows = 2;
    int cols = 3;
    std::string defaultUser = TQ_DEFAULT_USER;
    std::string defaultPassword = TQ_DEFAULT_PASSWORD;
    int warnSearched = 1; // warn at stop when the searched count differs from the window count
    int warnLogined = 1;  // the same for the logged-in count

    int WindowCount() const { return rows * cols; }
};

// <workingFolder>/config.xml
std::string ConfigFilePath(const std::string& workingFolder);

// Reads the file into cfg. A missing file is created from the values in cfg (return 1).
// A file that cannot be read or parsed leaves cfg as it is (return -1). 0 when read.
int LoadConfig(const std::string& path, StationConfig& cfg);

// Writes all values; the old file is replaced only once the new one is complete on disk.
// False when the file could not be written.
bool SaveConfig(const std::string& path, const StationConfig& cfg);
