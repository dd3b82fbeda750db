/*
 * Turns ONVIF replies, WS-Discovery datagrams and address text into plain structs, refusing
 * malformed input rather than guessing. Every URL passes through SplitUrl, which demands an IPv4
 * literal host, so no accepted address needs name resolution. Numbers from a camera are either
 * parsed whole (ParsePort, ParseDecimalInt) or clamped (IntOf). Each list parser caps its count,
 * so an oversized reply cannot grow its output without bound.
 */
#include "camlib/netsdk/OnvifXml.h"

#include "camlib/onvif/WsDiscovery.h"
#include "xml/XmlGuard.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace onvifc {

namespace {

using onvif::AttrByLocalName;
using onvif::Child;
using onvif::LocalName;
using onvif::Text;

// Accepts one to five digits only, so the sum cannot overflow int, then keeps 1..65535: "8080"
// gives 8080, while "0", "99999", "+80" and "" fail and leave port as it was.
bool ParsePort(std::string_view text, int& port)
{
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    int p = 0;
    for (char c : text)
        p = p * 10 + (c - '0');
    if (p <= 0 || p > 65535)
        return false;
    port = p;
    return true;
}

bool IsIpv4(const std::string& host)
{
    in_addr a{};
    return inet_pton(AF_INET, host.c_str(), &a) == 1;
}

// "scheme://[user@]host[:port]/path": host must be an IPv4 literal.
bool SplitUrl(std::string_view text, std::string_view scheme, std::string& host, int& port, std::string& path)
{
    // Trimmed: a camera may pad the text with blanks and line breaks.
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    // Over 2048 characters is refused, and so is text too short to hold anything after the scheme
    // and "://".
    if (text.size() > 2048 || text.size() <= scheme.size() + 3)
        return false;
    // A blank or control character inside the trimmed text rejects the URL rather than ending it
    // there.
    for (char c : text) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
            return false;
    }
    for (size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != scheme[i])
            return false;
    }
    text.remove_prefix(scheme.size());
    if (text.substr(0, 3) != "://")
        return false;
    text.remove_prefix(3);
    // The path starts at the first '/' or '?', so a query right after the host still ends the
    // authority; with neither, the path is "/".
    const size_t slash = text.find_first_of("/?");
    std::string_view authority = text.substr(0, slash);
    path = slash == std::string_view::npos ? "/" : std::string(text.substr(slash));
    if (!path.empty() && path[0] == '?')
        path = "/" + path; // insert(0, …) trips a false -Wrestrict of GCC 12
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1); // a login in the URL is dropped, never used
    const size_t colon = authority.find(':');
    host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos && !ParsePort(authority.substr(colon + 1), port))
        return false;
    return IsIpv4(host);
}

// Reads a number leniently ("12.6" gives 13) and clamps to plus or minus one million so the cast
// to int cannot overflow; a missing element, non-numeric text, infinity or NaN give 0.
int IntOf(const TiXmlElement* e)
{
    if (e == nullptr)
        return 0;
    const std::string t = Text(e);
    char* end = nullptr;
    const double v = std::strtod(t.c_str(), &end);
    if (end == t.c_str() || !std::isfinite(v))
        return 0;
    if (v > 1e6)
        return 1000000;
    if (v < -1e6)
        return -1000000;
    return static_cast<int>(std::lround(v));
}

// out changes only when the child exists and ParseDecimalInt accepts its text.
bool IntChild(const TiXmlElement* parent, std::string_view local, int& out)
{
    const TiXmlElement* e = Child(parent, local);
    if (e == nullptr)
        return false;
    int v = 0;
    if (!ParseDecimalInt(Text(e).c_str(), v))
        return false;
    out = v;
    return true;
}

} // namespace

// SplitUrl may have written parts of u before failing, so u is reset and given the https defaults
// (port 443) before the second try.
bool ParseHttpUrl(std::string_view text, Url& out)
{
    Url u;
    if (!SplitUrl(text, "http", u.host, u.port, u.path)) {
        u = Url{};
        u.https = true;
        u.port = 443;
        if (!SplitUrl(text, "https", u.host, u.port, u.path))
            return false;
    }
    out = std::move(u);
    return true;
}

bool ParseRtspUrl(std::string_view text, RtspUrl& out)
{
    RtspUrl u;
    if (!SplitUrl(text, "rtsp", u.host, u.port, u.pathAndQuery))
        return false;
    out = std::move(u);
    return true;
}

bool ParseDeviceInformation(const onvif::SoapMessage& r, DeviceInformation& out)
{
    const TiXmlElement* b = r.Expect("GetDeviceInformationResponse");
    if (b == nullptr)
        return false;
    out.manufacturer = Text(Child(b, "Manufacturer"));
    out.model = Text(Child(b, "Model"));
    out.firmware = Text(Child(b, "FirmwareVersion"));
    out.serial = Text(Child(b, "SerialNumber"));
    out.hardwareId = Text(Child(b, "HardwareId"));
    return true;
}

// The reply holds calendar values (full years, months from 1); they are range-checked as such,
// then shifted to struct tm's conventions and read by timegm as UTC. Second 60 is allowed for a
// leap second. Any missing or non-integer field refuses the whole reply.
bool ParseSystemDateAndTime(const onvif::SoapMessage& r, std::time_t& utc)
{
    const TiXmlElement* b = r.Expect("GetSystemDateAndTimeResponse");
    const TiXmlElement* u = Child(Child(b, "SystemDateAndTime"), "UTCDateTime");
    const TiXmlElement* d = Child(u, "Date");
    const TiXmlElement* t = Child(u, "Time");
    std::tm tm{};
    if (!IntChild(d, "Year", tm.tm_year) || !IntChild(d, "Month", tm.tm_mon) || !IntChild(d, "Day", tm.tm_mday) ||
        !IntChild(t, "Hour", tm.tm_hour) || !IntChild(t, "Minute", tm.tm_min) || !IntChild(t, "Second", tm.tm_sec))
        return false;
    if (tm.tm_year < 1970 || tm.tm_year > 9999 || tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 ||
        tm.tm_mday > 31 || tm.tm_hour < 0 || tm.tm_hour > 23 || tm.tm_min < 0 || tm.tm_min > 59 || tm.tm_sec < 0 ||
        tm.tm_sec > 60)
        return false;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    utc = timegm(&tm);
    return true;
}

bool ParseCapabilities(const onvif::SoapMessage& r, Services& out)
{
    const TiXmlElement* caps = Child(r.Expect("GetCapabilitiesResponse"), "Capabilities");
    if (caps == nullptr)
        return false;
    out.media = Text(Child(Child(caps, "Media"), "XAddr"));
    out.imaging = Text(Child(Child(caps, "Imaging"), "XAddr"));
    out.ptz = Text(Child(Child(caps, "PTZ"), "XAddr"));
    return true;
}

bool ParseProfiles(const onvif::SoapMessage& r, std::vector<Profile>& out)
{
    const TiXmlElement* b = r.Expect("GetProfilesResponse");
    if (b == nullptr)
        return false;
    out.clear();
    // At most 64 profiles are kept; other children are passed over, and a profile without a token
    // is dropped. A profile counts as PTZ when it merely has a PTZConfiguration element.
    for (const TiXmlElement* p = b->FirstChildElement(); p != nullptr && out.size() < 64; p = p->NextSiblingElement()) {
        if (LocalName(p) != "Profiles")
            continue;
        Profile profile;
        if (const char* token = p->Attribute("token"))
            profile.token = token;
        if (profile.token.empty())
            continue;
        profile.videoSourceToken = Text(Child(Child(p, "VideoSourceConfiguration"), "SourceToken"));
        profile.ptz = Child(p, "PTZConfiguration") != nullptr;
        out.push_back(std::move(profile));
    }
    return true;
}

bool ParseStreamUri(const onvif::SoapMessage& r, std::string& uri)
{
    const TiXmlElement* u = Child(Child(r.Expect("GetStreamUriResponse"), "MediaUri"), "Uri");
    if (u == nullptr)
        return false;
    uri = Text(u);
    return !uri.empty();
}

bool ParseNetworkInterfaces(const onvif::SoapMessage& r, NetworkInterface& out)
{
    const TiXmlElement* b = r.Expect("GetNetworkInterfacesResponse");
    if (b == nullptr)
        return false;
    for (const TiXmlElement* n = b->FirstChildElement(); n != nullptr; n = n->NextSiblingElement()) {
        // An interface is skipped only when Enabled reads exactly "false", so a missing Enabled
        // counts as enabled; the same holds for its IPv4 block.
        if (LocalName(n) != "NetworkInterfaces" || Text(Child(n, "Enabled")) == "false")
            continue;
        const TiXmlElement* v4 = Child(n, "IPv4");
        const TiXmlElement* config = Child(v4, "Config");
        if (v4 == nullptr || Text(Child(v4, "Enabled")) == "false" || config == nullptr)
            continue;
        NetworkInterface ni;
        if (const char* token = n->Attribute("token"))
            ni.token = token;
        ni.mac = Text(Child(Child(n, "Info"), "HwAddress"));
        ni.dhcp = Text(Child(config, "DHCP")) == "true";
        const TiXmlElement* addr = Child(config, "Manual");
        // The Manual address is used unless DHCP is on or no Manual block exists; then FromDHCP is
        // taken if present, otherwise addr stays as it was.
        if (ni.dhcp || addr == nullptr)
            addr = Child(config, "FromDHCP") != nullptr ? Child(config, "FromDHCP") : addr;
        ni.ip = Text(Child(addr, "Address"));
        // PrefixLength stays 0 when missing or unreadable; the check below refuses a tokenless
        // interface, a non-IPv4 address or a prefix outside 0..32 and moves on to the next one.
        IntChild(addr, "PrefixLength", ni.prefixLength);
        if (ni.token.empty() || !IsIpv4(ni.ip) || ni.prefixLength < 0 || ni.prefixLength > 32)
            continue;
        out = std::move(ni);
        return true;
    }
    return false;
}

bool ParseDefaultGateway(const onvif::SoapMessage& r, std::string& gateway)
{
    const TiXmlElement* g = Child(r.Expect("GetNetworkDefaultGatewayResponse"), "NetworkGateway");
    if (g == nullptr)
        return false;
    gateway = Text(Child(g, "IPv4Address"));
    return true;
}

bool ParseSetNetworkInterfaces(const onvif::SoapMessage& r, bool& rebootNeeded)
{
    const TiXmlElement* b = r.Expect("SetNetworkInterfacesResponse");
    if (b == nullptr)
        return false;
    rebootNeeded = Text(Child(b, "RebootNeeded")) == "true";
    return true;
}

bool ParsePresets(const onvif::SoapMessage& r, std::vector<Preset>& out)
{
    const TiXmlElement* b = r.Expect("GetPresetsResponse");
    if (b == nullptr)
        return false;
    out.clear();
    // Caps at 256 presets; the token is read by local name so a prefixed attribute still counts,
    // and tokens over 64 characters are dropped with empty ones.
    for (const TiXmlElement* p = b->FirstChildElement(); p != nullptr && out.size() < 256;
         p = p->NextSiblingElement()) {
        if (LocalName(p) != "Preset")
            continue;
        Preset preset;
        preset.token = AttrByLocalName(p, "token");
        if (preset.token.empty() || preset.token.size() > 64)
            continue;
        preset.name = Text(Child(p, "Name"));
        out.push_back(std::move(preset));
    }
    return true;
}

bool ParseImagingSettings(const onvif::SoapMessage& r, ImagingSettings& out)
{
    const TiXmlElement* s = Child(r.Expect("GetImagingSettingsResponse"), "ImagingSettings");
    if (s == nullptr)
        return false;
    out.irCutFilter = Text(Child(s, "IrCutFilter"));
    out.brightness = IntOf(Child(s, "Brightness"));
    out.contrast = IntOf(Child(s, "Contrast"));
    out.saturation = IntOf(Child(s, "ColorSaturation"));
    out.sharpness = IntOf(Child(s, "Sharpness"));
    return true;
}

std::vector<DiscoveredCamera> CamerasInProbeMatches(std::string_view datagram)
{
    std::vector<DiscoveredCamera> out;
    std::string relatesTo;
    std::vector<onvif::ProbeMatch> matches;
    if (!onvif::ParseProbeMatches(datagram, relatesTo, matches))
        return out;
    for (const onvif::ProbeMatch& m : matches) {
        // At most 16 cameras are taken from one datagram, and at most 8 addresses per camera.
        if (out.size() >= 16)
            break;
        // Prefixes vary ("dn:", "tdn:", none): the local type name is what counts.
        std::istringstream types(m.types);
        std::string type;
        bool camera = false;
        // The types field is a blank-separated list of qualified names; one
        // NetworkVideoTransmitter among them is enough.
        while (!camera && types >> type)
            camera = LocalName(std::string_view(type)) == "NetworkVideoTransmitter";
        if (!camera || m.endpoint.empty() || m.endpoint.size() > 256)
            continue;
        std::vector<Url> usable;
        // Addresses that are not http or https with an IPv4 host are dropped; the first one kept
        // becomes xaddr.
        for (const std::string& x : m.xaddrs) {
            Url url;
            if (usable.size() < 8 && ParseHttpUrl(x, url))
                usable.push_back(std::move(url));
        }
        if (usable.empty())
            continue;
        DiscoveredCamera& found = out.emplace_back();
        found.endpoint = m.endpoint;
        found.scopes = m.scopes;
        found.xaddr = usable.front();
        found.xaddrs = std::move(usable);
    }
    return out;
}

int PrefixLength(std::string_view netmask)
{
    in_addr a{};
    if (inet_pton(AF_INET, std::string(netmask).c_str(), &a) != 1)
        return -1;
    const uint32_t m = ntohl(a.s_addr);
    int n = 0;
    while (n < 32 && (m & (0x80000000u >> n)) != 0)
        ++n;
    // n == 0 is special-cased because shifting a 32-bit value by 32 is undefined.
    const uint32_t expected = n == 0 ? 0 : ~0u << (32 - n);
    return m == expected ? n : -1;
}

std::string NetmaskOf(int prefixLength)
{
    if (prefixLength < 0 || prefixLength > 32)
        return {};
    const uint32_t m = prefixLength == 0 ? 0 : ~0u << (32 - prefixLength);
    in_addr a{};
    a.s_addr = htonl(m);
    char buf[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a, buf, sizeof buf) ? std::string(buf) : std::string();
}

} // namespace onvifc
