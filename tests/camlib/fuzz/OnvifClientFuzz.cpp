// libFuzzer target: everything the library's ONVIF transport reads from a camera (fuzz_onvif_client,
// built and run by scripts/fuzz): SOAP replies with each reader, service and stream addresses,
// probe matches. HTTP framing is libcurl's.

#include "camlib/netsdk/OnvifCamera.h"
#include "camlib/netsdk/OnvifXml.h"
#include "camlib/onvif/WsDiscovery.h"

#include <cstdint>
#include <string>
#include <string_view>

// Feeds the same bytes to each reader. They are read first as an HTTP URL. Only if they parse as a
// SOAP message do they go to every reply parser. A helper that takes parsed output runs only when
// its parser reports success, such as NetmaskOf, PresetsXml, VideoCaptureOf or ParseRtspUrl.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    onvifc::Url url;
    onvifc::ParseHttpUrl(text, url);

    onvif::SoapMessage r;
    std::string error;
    if (r.Parse(text, error)) {
        onvifc::DeviceInformation info;
        onvifc::ParseDeviceInformation(r, info);
        std::time_t t = 0;
        onvifc::ParseSystemDateAndTime(r, t);
        onvifc::Services services;
        onvifc::ParseCapabilities(r, services);
        std::vector<onvifc::Profile> profiles;
        onvifc::ParseProfiles(r, profiles);
        std::string uri;
        if (onvifc::ParseStreamUri(r, uri)) {
            onvifc::RtspUrl rtsp;
            onvifc::ParseRtspUrl(uri, rtsp);
        }
        onvifc::NetworkInterface ni;
        if (onvifc::ParseNetworkInterfaces(r, ni))
            onvifc::NetmaskOf(ni.prefixLength);
        std::string gateway;
        onvifc::ParseDefaultGateway(r, gateway);
        bool reboot = false;
        onvifc::ParseSetNetworkInterfaces(r, reboot);
        std::vector<onvifc::Preset> presets;
        if (onvifc::ParsePresets(r, presets))
            onvifc::PresetsXml(presets);
        onvifc::ImagingSettings imaging;
        if (onvifc::ParseImagingSettings(r, imaging))
            onvifc::VideoCaptureOf(imaging);
    }
    // Probe matches are read from the raw text whether or not it parsed as SOAP, and each match's
    // scopes are searched for hardware.
    for (const onvifc::DiscoveredCamera& m : onvifc::CamerasInProbeMatches(text))
        onvif::ScopeValue(m.scopes, "hardware");
    return 0;
}
