#pragma once

#include <string>

// The PIDs the Tuya imports offer as their defaults: settings in config.ini with built-in
// default values, so a factory that moves to other products changes a setting, not code.
struct TuyaPids {
    std::string ipc;      // Tuya cameras
    std::string nvr;      // Tuya NVRs
    std::string nvrSub;   // Tuya NVR sub-channels
};

TuyaPids LoadTuyaPids();
