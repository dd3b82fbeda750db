#include "station/CameraProtocols.h"

#include "app/ConfigIni.h"

#include <cctype>
#include <cstdlib>
#include <sstream>

std::string NormaliseCameraProtocols(const std::string& value)
{
    std::string s = value;
    for (char& c : s) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (c == ',' || c == ';' || c == '\t')
            c = ' ';
    }
    bool native = false;
    bool onvif = false;
    std::istringstream in(s);
    for (std::string word; in >> word;) {
        native = native || word == "native";
        onvif = onvif || word == "onvif";
    }
    if (native && onvif)
        return "native,onvif";
    if (native)
        return "native";
    if (onvif)
        return "onvif";
    return kDefaultCameraProtocols;
}

std::string OnvifDevicesFromSettings(const CConfigIni& ini)
{
    if (const char* env = std::getenv("BENCHMATE_ONVIF_DEVICES"); env != nullptr && *env != '\0') {
        return env;
    }
    return ini.Get("Station", "OnvifDevices");
}

std::string CameraProtocolsFromSettings(const CConfigIni& ini)
{
    return NormaliseCameraProtocols(ini.Get("Station", "CameraProtocols"));
}
