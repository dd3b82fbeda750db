/*
 * Turns config.ini [Station] values into the strings the camera library takes, and applies the
 * ONVIF TLS setting through a setter the caller passes in.
 */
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
        // Commas, semicolons and tabs become spaces, so istringstream splits on them. Unknown
        // words are ignored and the output order is fixed: "ONVIF; Native;onvif" gives
        // "native,onvif".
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
    // A non-empty environment value wins over the config; an empty one counts as unset.
    if (const char* env = std::getenv("BENCHMATE_ONVIF_DEVICES"); env != nullptr && *env != '\0') {
        return env;
    }
    return ini.Get("Station", "OnvifDevices");
}

OnvifTlsSetting OnvifTlsFromSettings(const CConfigIni& ini)
{
    std::string policy;
    for (char c : ini.Get("Station", "OnvifTls")) {
        // Spaces and tabs are removed anywhere in the value, not only at its ends, and case is
        // folded, so "Trust - First" becomes "trust-first".
        if (c != ' ' && c != '\t')
            policy += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (policy.empty())
        policy = kDefaultOnvifTls;
    else if (policy != "verify" && policy != "trust-first" && policy != "any")
        policy = "verify";
    return {policy, ini.Get("Station", "OnvifCaFile")};
}

std::string ApplyOnvifTls(const OnvifTlsSetting& setting, const std::function<int(const char*, const char*)>& set)
{
    // Success, or a failure with no CA file, returns an empty line. Otherwise the call is retried
    // as plain verify without a file; if that fails too, the library is taken to lack the setting
    // and nothing is logged.
    if (set(setting.policy.c_str(), setting.caFile.c_str()) == 0 || setting.caFile.empty())
        return {};
    if (set("verify", "") != 0)
        return {}; // the library has no such setting
    return "[Station] OnvifCaFile \"" + setting.caFile +
           "\" cannot be read: ONVIF camera certificates are verified against the system's CAs";
}

std::string CameraProtocolsFromSettings(const CConfigIni& ini)
{
    return NormaliseCameraProtocols(ini.Get("Station", "CameraProtocols"));
}
