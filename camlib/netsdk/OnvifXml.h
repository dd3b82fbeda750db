#pragma once

// What the library reads of ONVIF answers: the replies of the calls it makes, the cameras in a
// WS-Discovery answer, the addresses it accepts. Envelopes, UsernameTokens, probes and the SOAP
// parse itself are camlib/onvif's. Pure text in, text out: no sockets here, so the parsers can be
// fed anything (tests/camlib/fuzz).

#include "camlib/onvif/OnvifSoap.h"

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace onvifc {

// An HTTP answer larger than this is not read to its end (a camera's biggest, GetProfiles, is tens
// of KiB); below the SOAP parse's own cap.
constexpr size_t kMaxReplyBytes = size_t{512} * 1024;
static_assert(kMaxReplyBytes <= onvif::kMaxMessageBytes);

// An http or https URL with an IPv4 literal host; names are not resolved (a camera never needs
// DNS here).
struct Url {
    std::string host;
    int port = 80;
    std::string path = "/";
    bool https = false; // port 443 unless it names one
};
bool ParseHttpUrl(std::string_view text, Url& out);

// An rtsp URL split for rewriting: the camera's login and host never come from the camera.
struct RtspUrl {
    std::string host;
    int port = 554;
    std::string pathAndQuery = "/";
};
bool ParseRtspUrl(std::string_view text, RtspUrl& out);

struct DeviceInformation {
    std::string manufacturer;
    std::string model;
    std::string firmware;
    std::string serial;
    std::string hardwareId;
};
bool ParseDeviceInformation(const onvif::SoapMessage& r, DeviceInformation& out);

// The camera's UTC clock.
bool ParseSystemDateAndTime(const onvif::SoapMessage& r, std::time_t& utc);

// Service addresses from GetCapabilities; empty when the camera has none.
struct Services {
    std::string media;
    std::string imaging;
    std::string ptz;
};
bool ParseCapabilities(const onvif::SoapMessage& r, Services& out);

struct Profile {
    std::string token;
    std::string videoSourceToken;
    bool ptz = false;
};
bool ParseProfiles(const onvif::SoapMessage& r, std::vector<Profile>& out);
bool ParseStreamUri(const onvif::SoapMessage& r, std::string& uri);

struct NetworkInterface {
    std::string token;
    std::string mac;
    bool dhcp = false;
    std::string ip;
    int prefixLength = 0;
};
// The first enabled interface with an IPv4 address.
bool ParseNetworkInterfaces(const onvif::SoapMessage& r, NetworkInterface& out);
bool ParseDefaultGateway(const onvif::SoapMessage& r, std::string& gateway);
bool ParseSetNetworkInterfaces(const onvif::SoapMessage& r, bool& rebootNeeded);

struct ImagingSettings {
    std::string irCutFilter; // ON, OFF, AUTO; empty when the camera has none
    int brightness = 0;
    int contrast = 0;
    int saturation = 0;
    int sharpness = 0;
};
bool ParseImagingSettings(const onvif::SoapMessage& r, ImagingSettings& out);

// A PTZ preset of GetPresets.
struct Preset {
    std::string token;
    std::string name;
};
// At most 256 presets; those without a token are skipped.
bool ParsePresets(const onvif::SoapMessage& r, std::vector<Preset>& out);

// A camera in a WS-Discovery ProbeMatches answer.
struct DiscoveredCamera {
    std::string endpoint;    // the device's stable address, e.g. "urn:uuid:..."
    Url xaddr;               // its device service (the first usable one)
    std::vector<Url> xaddrs; // every usable one, in the answer's order
    std::string scopes;
};
// The matches of a ProbeMatches datagram that are video transmitters with a usable address;
// anything else (another device type, a malformed datagram) gives none.
std::vector<DiscoveredCamera> CamerasInProbeMatches(std::string_view datagram);

// Dotted netmask <-> prefix length; -1 / empty when not a netmask.
int PrefixLength(std::string_view netmask);
std::string NetmaskOf(int prefixLength);

} // namespace onvifc
