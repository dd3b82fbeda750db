#include "camlib/netsdk/OnvifXml.h"

#include "xml/XmlGuard.h"

#include <openssl/sha.h>
#include <tinyxml.h>

#include <arpa/inet.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace onvifc {

namespace {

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
    if (text.size() > 2048 || text.size() <= scheme.size() + 3)
        return false;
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
    const size_t slash = text.find_first_of("/?");
    std::string_view authority = text.substr(0, slash);
    path = slash == std::string_view::npos ? "/" : std::string(text.substr(slash));
    if (!path.empty() && path[0] == '?')
        path.insert(0, "/");
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1); // a login in the URL is dropped, never used
    const size_t colon = authority.find(':');
    host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos && !ParsePort(authority.substr(colon + 1), port))
        return false;
    return IsIpv4(host);
}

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

std::string Trimmed(const std::string& s)
{
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return {};
    const size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

} // namespace

bool ParseHttpUrl(std::string_view text, Url& out)
{
    Url u;
    if (!SplitUrl(text, "http", u.host, u.port, u.path))
        return false;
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

std::string XmlEscape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string Base64(std::string_view bytes)
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (i + 1 == bytes.size()) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const unsigned v =
            (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string IsoUtc(std::time_t t)
{
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string PasswordDigest(std::string_view nonce, std::string_view created, std::string_view password)
{
    std::string input;
    input.append(nonce).append(created).append(password);
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    return Base64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string SecurityHeader(std::string_view user, std::string_view password, std::string_view nonce,
                           std::time_t createdUtc)
{
    const std::string created = IsoUtc(createdUtc);
    std::string h;
    h += "<wsse:Security s:mustUnderstand=\"1\" "
         "xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\" "
         "xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd\">"
         "<wsse:UsernameToken><wsse:Username>";
    h += XmlEscape(user);
    h += "</wsse:Username><wsse:Password Type=\"http://docs.oasis-open.org/wss/2004/01/"
         "oasis-200401-wss-username-token-profile-1.0#PasswordDigest\">";
    h += PasswordDigest(nonce, created, password);
    h += "</wsse:Password><wsse:Nonce EncodingType=\"http://docs.oasis-open.org/wss/2004/01/"
         "oasis-200401-wss-soap-message-security-1.0#Base64Binary\">";
    h += Base64(nonce);
    h += "</wsse:Nonce><wsu:Created>";
    h += created;
    h += "</wsu:Created></wsse:UsernameToken></wsse:Security>";
    return h;
}

std::string Envelope(std::string_view body, std::string_view header)
{
    std::string e = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                    "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
                    "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" "
                    "xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\" "
                    "xmlns:timg=\"http://www.onvif.org/ver20/imaging/wsdl\" "
                    "xmlns:tptz=\"http://www.onvif.org/ver20/ptz/wsdl\" "
                    "xmlns:tt=\"http://www.onvif.org/ver10/schema\">";
    if (!header.empty())
        e.append("<s:Header>").append(header).append("</s:Header>");
    e.append("<s:Body>").append(body).append("</s:Body></s:Envelope>");
    return e;
}

std::string_view LocalName(const TiXmlElement* e)
{
    if (e == nullptr)
        return {};
    std::string_view v = e->Value();
    if (const size_t colon = v.rfind(':'); colon != std::string_view::npos)
        v.remove_prefix(colon + 1);
    return v;
}

const TiXmlElement* Child(const TiXmlElement* parent, std::string_view local)
{
    if (parent == nullptr)
        return nullptr;
    for (const TiXmlElement* c = parent->FirstChildElement(); c != nullptr; c = c->NextSiblingElement()) {
        if (LocalName(c) == local)
            return c;
    }
    return nullptr;
}

const TiXmlElement* Descendant(const TiXmlElement* parent, std::string_view local)
{
    if (parent == nullptr)
        return nullptr;
    for (const TiXmlElement* c = parent->FirstChildElement(); c != nullptr; c = c->NextSiblingElement()) {
        if (LocalName(c) == local)
            return c;
        if (const TiXmlElement* d = Descendant(c, local))
            return d;
    }
    return nullptr;
}

std::string Text(const TiXmlElement* e)
{
    const char* t = e != nullptr ? e->GetText() : nullptr;
    return t != nullptr ? Trimmed(t) : std::string();
}

SoapReply::SoapReply() = default;
SoapReply::~SoapReply() = default;

bool SoapReply::Parse(std::string_view text)
{
    doc_.reset();
    body_ = nullptr;
    fault_ = false;
    faultText_.clear();
    if (text.size() > kMaxReplyBytes || XmlNestsDeeperThan(text, kMaxDepth))
        return false;
    const std::string copy(text.substr(0, text.find('\0')));
    auto doc = std::make_unique<TiXmlDocument>();
    // Legacy: TinyXML's UTF-8 mode reads past the end of a name cut inside a multi-byte sequence;
    // the fields read here are ASCII, other bytes pass unchanged.
    doc->Parse(copy.c_str(), nullptr, TIXML_ENCODING_LEGACY);
    if (doc->Error())
        return false;
    const TiXmlElement* root = doc->RootElement();
    if (LocalName(root) != "Envelope")
        return false;
    const TiXmlElement* body = Child(root, "Body");
    if (body == nullptr)
        return false;
    body_ = body->FirstChildElement();
    if (LocalName(body_) == "Fault") {
        fault_ = true;
        // SOAP 1.2: Code/Value, Code/Subcode/Value..., Reason/Text; SOAP 1.1: faultcode, faultstring.
        for (const TiXmlElement* code = Child(body_, "Code"); code != nullptr; code = Child(code, "Subcode")) {
            if (!faultText_.empty())
                faultText_ += ' ';
            faultText_ += Text(Child(code, "Value"));
        }
        std::string reason = Text(Child(Child(body_, "Reason"), "Text"));
        if (faultText_.empty())
            faultText_ = Text(Child(body_, "faultcode"));
        if (reason.empty())
            reason = Text(Child(body_, "faultstring"));
        if (!reason.empty())
            faultText_.append(faultText_.empty() ? "" : " ").append(reason);
        if (faultText_.size() > 256)
            faultText_.resize(256);
    }
    doc_ = std::move(doc);
    return true;
}

bool SoapReply::FaultIsNotAuthorized() const
{
    return fault_ && (faultText_.find("NotAuthorized") != std::string::npos ||
                      faultText_.find("FailedAuthentication") != std::string::npos);
}

const TiXmlElement* SoapReply::Expect(std::string_view local) const
{
    return !fault_ && LocalName(body_) == local ? body_ : nullptr;
}

bool ParseDeviceInformation(const SoapReply& r, DeviceInformation& out)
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

bool ParseSystemDateAndTime(const SoapReply& r, std::time_t& utc)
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

bool ParseCapabilities(const SoapReply& r, Services& out)
{
    const TiXmlElement* caps = Child(r.Expect("GetCapabilitiesResponse"), "Capabilities");
    if (caps == nullptr)
        return false;
    out.media = Text(Child(Child(caps, "Media"), "XAddr"));
    out.imaging = Text(Child(Child(caps, "Imaging"), "XAddr"));
    out.ptz = Text(Child(Child(caps, "PTZ"), "XAddr"));
    return true;
}

bool ParseProfiles(const SoapReply& r, std::vector<Profile>& out)
{
    const TiXmlElement* b = r.Expect("GetProfilesResponse");
    if (b == nullptr)
        return false;
    out.clear();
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

bool ParseStreamUri(const SoapReply& r, std::string& uri)
{
    const TiXmlElement* u = Child(Child(r.Expect("GetStreamUriResponse"), "MediaUri"), "Uri");
    if (u == nullptr)
        return false;
    uri = Text(u);
    return !uri.empty();
}

bool ParseNetworkInterfaces(const SoapReply& r, NetworkInterface& out)
{
    const TiXmlElement* b = r.Expect("GetNetworkInterfacesResponse");
    if (b == nullptr)
        return false;
    for (const TiXmlElement* n = b->FirstChildElement(); n != nullptr; n = n->NextSiblingElement()) {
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
        if (ni.dhcp || addr == nullptr)
            addr = Child(config, "FromDHCP") != nullptr ? Child(config, "FromDHCP") : addr;
        ni.ip = Text(Child(addr, "Address"));
        IntChild(addr, "PrefixLength", ni.prefixLength);
        if (ni.token.empty() || !IsIpv4(ni.ip) || ni.prefixLength < 0 || ni.prefixLength > 32)
            continue;
        out = std::move(ni);
        return true;
    }
    return false;
}

bool ParseDefaultGateway(const SoapReply& r, std::string& gateway)
{
    const TiXmlElement* g = Child(r.Expect("GetNetworkDefaultGatewayResponse"), "NetworkGateway");
    if (g == nullptr)
        return false;
    gateway = Text(Child(g, "IPv4Address"));
    return true;
}

bool ParseSetNetworkInterfaces(const SoapReply& r, bool& rebootNeeded)
{
    const TiXmlElement* b = r.Expect("SetNetworkInterfacesResponse");
    if (b == nullptr)
        return false;
    rebootNeeded = Text(Child(b, "RebootNeeded")) == "true";
    return true;
}

bool ParseImagingSettings(const SoapReply& r, ImagingSettings& out)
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

std::string ProbeMessage(std::string_view messageId)
{
    std::string m = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                    "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
                    "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
                    "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
                    "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\">"
                    "<s:Header><a:Action s:mustUnderstand=\"1\">"
                    "http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</a:Action><a:MessageID>";
    m += XmlEscape(messageId);
    m += "</a:MessageID><a:To s:mustUnderstand=\"1\">urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To>"
         "</s:Header><s:Body><d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe></s:Body>"
         "</s:Envelope>";
    return m;
}

std::vector<ProbeMatch> ParseProbeMatches(std::string_view datagram)
{
    std::vector<ProbeMatch> out;
    SoapReply r;
    if (!r.Parse(datagram))
        return out;
    const TiXmlElement* matches = r.Expect("ProbeMatches");
    if (matches == nullptr)
        return out;
    for (const TiXmlElement* m = matches->FirstChildElement(); m != nullptr && out.size() < 16;
         m = m->NextSiblingElement()) {
        if (LocalName(m) != "ProbeMatch")
            continue;
        // Prefixes vary ("dn:", "tdn:", none): the local type name is what counts.
        const std::string types = Text(Child(m, "Types"));
        if (types.find("NetworkVideoTransmitter") == std::string::npos)
            continue;
        ProbeMatch pm;
        pm.endpoint = Text(Child(Child(m, "EndpointReference"), "Address"));
        if (pm.endpoint.empty() || pm.endpoint.size() > 256)
            continue;
        pm.scopes = Text(Child(m, "Scopes"));
        const std::string xaddrs = Text(Child(m, "XAddrs"));
        bool usable = false;
        for (size_t pos = 0; pos < xaddrs.size() && !usable;) {
            const size_t end = std::min(xaddrs.find_first_of(" \t\r\n", pos), xaddrs.size());
            usable = ParseHttpUrl(std::string_view(xaddrs).substr(pos, end - pos), pm.xaddr);
            pos = end + 1;
        }
        if (usable)
            out.push_back(std::move(pm));
    }
    return out;
}

std::string ScopeValue(std::string_view scopes, std::string_view kind)
{
    const std::string prefix = "onvif://www.onvif.org/" + std::string(kind) + "/";
    size_t pos = scopes.find(prefix);
    if (pos == std::string_view::npos)
        return {};
    pos += prefix.size();
    const size_t end = std::min(scopes.find_first_of(" \t\r\n", pos), scopes.size());
    std::string_view raw = scopes.substr(pos, end - pos);
    std::string out;
    for (size_t i = 0; i < raw.size() && out.size() < 127; ++i) {
        if (raw[i] == '%' && i + 2 < raw.size() && std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += raw[i];
        }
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
