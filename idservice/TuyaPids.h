#pragma once

#include <string>

class CConfigIni;
struct IdServiceSite;

// The PIDs the Tuya imports offer as their defaults: settings in config.ini with built-in
// default values, so a factory that moves to other products changes a setting, not code.
struct TuyaPids {
    std::string ipc;    // Tuya cameras
    std::string nvr;    // Tuya NVRs
    std::string nvrSub; // Tuya NVR sub-channels
};

// [Tuya] IpcPid, NvrPid and NvrSubPid of the station's config.ini (program folder, or the
// working folder's copy), each with its built-in default when absent.
TuyaPids LoadTuyaPids(const IdServiceSite& site);
TuyaPids LoadTuyaPids(const CConfigIni& ini);
