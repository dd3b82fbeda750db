#pragma once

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
