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
