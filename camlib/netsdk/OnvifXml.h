#pragma once

// ONVIF on the wire: SOAP envelopes with a WS-Security UsernameToken, the replies the library
// reads, WS-Discovery probes and their matches. Pure text in, text out: no sockets here, so the
// parsers can be fed anything (tests/camlib/fuzz).

#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class TiXmlDocument;
class TiXmlElement;

namespace onvifc {

// A reply larger than this is not read to its end (a camera's biggest, GetProfiles, is tens of KiB).
constexpr size_t kMaxReplyBytes = size_t{512} * 1024;
// Deeper documents are refused before TinyXML's recursive parse sees them.
constexpr int kMaxDepth = 48;

// An http URL with an IPv4 literal host; names are not resolved (a camera never needs DNS here).
struct Url {
    std::string host;
    int port = 80;
    std::string path = "/";
};
bool ParseHttpUrl(std::string_view text, Url& out);

// An rtsp URL split for rewriting: the camera's login and host never come from the camera.
struct RtspUrl {
    std::string host;
    int port = 554;
    std::string pathAndQuery = "/";
};
bool ParseRtspUrl(std::string_view text, RtspUrl& out);

std::string XmlEscape(std::string_view text);
std::string Base64(std::string_view bytes);
// "2024-05-01T12:00:00Z"
std::string IsoUtc(std::time_t t);

// PasswordDigest of a UsernameToken: Base64(SHA-1(nonce + created + password)).
std::string PasswordDigest(std::string_view nonce, std::string_view created, std::string_view password);
// The wsse:Security header for one request; nonce is raw bytes (16 random ones).
std::string SecurityHeader(std::string_view user, std::string_view password, std::string_view nonce,
                           std::time_t createdUtc);
// A SOAP 1.2 envelope around one body element, with an optional header.
std::string Envelope(std::string_view body, std::string_view header = {});

// Local name of an element ("tds:Model" -> "Model").
std::string_view LocalName(const TiXmlElement* e);
const TiXmlElement* Child(const TiXmlElement* parent, std::string_view local);
// Depth-first, the parent itself excluded.
const TiXmlElement* Descendant(const TiXmlElement* parent, std::string_view local);
std::string Text(const TiXmlElement* e);

// One SOAP reply: the first element of its Body, or its fault.
class SoapReply {
public:
    SoapReply();
    ~SoapReply();
    SoapReply(const SoapReply&) = delete;
    SoapReply& operator=(const SoapReply&) = delete;

    // False when the text is no SOAP envelope (malformed, too large, too deep, no Body).
    bool Parse(std::string_view text);
    bool IsFault() const { return fault_; }
    // "ter:NotAuthorized ..." subcodes and reason of a fault, for the log.
    const std::string& FaultText() const { return faultText_; }
    bool FaultIsNotAuthorized() const;
    // The first element in Body; null for an empty Body.
    const TiXmlElement* Body() const { return body_; }
    // The body element when its local name is this, else null.
    const TiXmlElement* Expect(std::string_view local) const;

private:
    std::unique_ptr<TiXmlDocument> doc_;
    const TiXmlElement* body_ = nullptr;
    bool fault_ = false;
    std::string faultText_;
};

struct DeviceInformation {
    std::string manufacturer;
    std::string model;
    std::string firmware;
    std::string serial;
    std::string hardwareId;
};
bool ParseDeviceInformation(const SoapReply& r, DeviceInformation& out);

// The camera's UTC clock.
bool ParseSystemDateAndTime(const SoapReply& r, std::time_t& utc);

// Service addresses from GetCapabilities; empty when the camera has none.
struct Services {
    std::string media;
    std::string imaging;
    std::string ptz;
};
bool ParseCapabilities(const SoapReply& r, Services& out);

struct Profile {
    std::string token;
    std::string videoSourceToken;
    bool ptz = false;
};
bool ParseProfiles(const SoapReply& r, std::vector<Profile>& out);
bool ParseStreamUri(const SoapReply& r, std::string& uri);

struct NetworkInterface {
    std::string token;
    std::string mac;
    bool dhcp = false;
    std::string ip;
    int prefixLength = 0;
};
// The first enabled interface with an IPv4 address.
bool ParseNetworkInterfaces(const SoapReply& r, NetworkInterface& out);
bool ParseDefaultGateway(const SoapReply& r, std::string& gateway);
bool ParseSetNetworkInterfaces(const SoapReply& r, bool& rebootNeeded);

struct ImagingSettings {
    std::string irCutFilter; // ON, OFF, AUTO; empty when the camera has none
    int brightness = 0;
    int contrast = 0;
    int saturation = 0;
    int sharpness = 0;
};
bool ParseImagingSettings(const SoapReply& r, ImagingSettings& out);

// WS-Discovery.
constexpr unsigned short kDiscoveryPort = 3702;
constexpr const char* kDiscoveryGroup = "239.255.255.250";
std::string ProbeMessage(std::string_view messageId);

struct ProbeMatch {
    std::string endpoint; // the device's stable address, e.g. "urn:uuid:..."
    Url xaddr;            // its device service (the first usable one)
    std::string scopes;
};
// The matches of a ProbeMatches datagram that are video transmitters with a usable address;
// anything else (another device type, a malformed datagram) gives none.
std::vector<ProbeMatch> ParseProbeMatches(std::string_view datagram);
// The value of an onvif://www.onvif.org/<kind>/<value> scope, percent-decoded.
std::string ScopeValue(std::string_view scopes, std::string_view kind);

// Dotted netmask <-> prefix length; -1 / empty when not a netmask.
int PrefixLength(std::string_view netmask);
std::string NetmaskOf(int prefixLength);

} // namespace onvifc
