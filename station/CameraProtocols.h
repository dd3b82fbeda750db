#pragma once

#include <functional>
#include <string>

class CConfigIni;

// Which cameras the test run searches for: config.ini [Station] CameraProtocols, "native",
// "onvif" or both ("native,onvif", the default, also for a value naming neither).
inline constexpr const char* kDefaultCameraProtocols = "native,onvif";

// The list as the camera library takes it (TQ_NETSDK_IPC_SetSearchProtocols): lower case, known
// names only, each once; the default when none is left.
std::string NormaliseCameraProtocols(const std::string& value);
std::string CameraProtocolsFromSettings(const CConfigIni& ini);

// The ONVIF devices that are cameras under test (TQ_NETSDK_IPC_SetOnvifDevices): config.ini
// [Station] OnvifDevices, or the environment's BENCHMATE_ONVIF_DEVICES before it. None by
// default: the line network's other devices (the factory's own cameras, recorders) are never
// sent our login or an address change.
std::string OnvifDevicesFromSettings(const CConfigIni& ini);

// How the camera library judges an ONVIF camera's HTTPS certificate (TQ_NETSDK_IPC_SetOnvifTls):
// config.ini [Station] OnvifTls, "verify", "trust-first" (the default) or "any", and OnvifCaFile
// for verify. A value naming none of the three is verify: a typo never weakens the check.
inline constexpr const char* kDefaultOnvifTls = "trust-first";
struct OnvifTlsSetting {
    std::string policy;
    std::string caFile;
};
OnvifTlsSetting OnvifTlsFromSettings(const CConfigIni& ini);
// Hands the setting to the library through set (ICameraSdk::SetOnvifTls). A CA file the library
// cannot read leaves verify against the system's CAs, never a weaker check: the line for the log
// then, empty otherwise (also for a maker's library without the setting).
std::string ApplyOnvifTls(const OnvifTlsSetting& setting, const std::function<int(const char*, const char*)>& set);
