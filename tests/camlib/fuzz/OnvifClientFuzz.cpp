// libFuzzer target: everything the library's ONVIF transport reads from a camera (fuzz_onvif_client,
// built and run by scripts/fuzz): HTTP framing, SOAP replies with each reader, probe matches.

#include "camlib/netsdk/OnvifCamera.h"
#include "camlib/netsdk/OnvifHttp.h"
#include "camlib/netsdk/OnvifXml.h"

#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    onvif::HttpReply http;
    bool done = false;
    onvif::ParseHttpResponse(text, size % 2 == 0, 64 * 1024, http, done);

    onvif::SoapReply r;
    if (r.Parse(text)) {
        onvif::DeviceInformation info;
        onvif::ParseDeviceInformation(r, info);
        std::time_t t = 0;
        onvif::ParseSystemDateAndTime(r, t);
        onvif::Services services;
        onvif::ParseCapabilities(r, services);
        std::vector<onvif::Profile> profiles;
        onvif::ParseProfiles(r, profiles);
        std::string uri;
        if (onvif::ParseStreamUri(r, uri)) {
            onvif::RtspUrl rtsp;
            onvif::ParseRtspUrl(uri, rtsp);
        }
        onvif::NetworkInterface ni;
        if (onvif::ParseNetworkInterfaces(r, ni))
            onvif::NetmaskOf(ni.prefixLength);
        std::string gateway;
        onvif::ParseDefaultGateway(r, gateway);
        bool reboot = false;
        onvif::ParseSetNetworkInterfaces(r, reboot);
        onvif::ImagingSettings imaging;
        if (onvif::ParseImagingSettings(r, imaging))
            onvif::VideoCaptureOf(imaging);
    }
    for (const onvif::ProbeMatch& m : onvif::ParseProbeMatches(text))
        onvif::ScopeValue(m.scopes, "hardware");
    return 0;
}
