#include "camlib/onvif/WsDiscovery.h"

#include "camlib/onvif/OnvifSoap.h"

#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <sstream>

namespace onvif {

std::string NewUrnUuid()
{
    // Sixteen random bytes; when OpenSSL cannot supply them the result is empty rather than a weak
    // id.
    std::array<unsigned char, 16> b{};
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1)
        return {};
    // The high nibble of byte 6 becomes 4, the random-UUID version.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40); // version 4
    // The top two bits of byte 8 become 10, the standard variant; the formatted result is 9 plus
    // 36 characters, well inside the buffer.
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    char buf[64];
    std::snprintf(buf, sizeof buf, "urn:uuid:%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return buf;
}

bool ParseProbe(std::string_view text, Probe& probe)
{
    // The size is checked before parsing, so oversized datagrams never reach the XML parser.
    if (text.size() > kMaxDatagramBytes)
        return false;
    SoapMessage message;
    std::string error;
    if (!message.Parse(text, error) || message.Action() != "Probe")
        return false;
    // The caller's probe is reset only once the text is known to be a Probe; on any false return
    // it is left as it was.
    probe = Probe{};
    probe.messageId = ChildText(message.Header(), "MessageID");
    const TiXmlElement* p = message.Payload();
    // A missing Types element gives empty text, so the loop below adds nothing and the probe
    // counts as asking for every device.
    const TiXmlElement* types = Child(p, "Types");
    std::istringstream words(Text(types));
    std::string word;
    while (words >> word) {
        // Each prefix is resolved through the xmlns attributes in scope at Types; an undeclared
        // prefix gives an empty namespace, which ProbeWantsVideoDevice treats as a match by local
        // name alone.
        probe.types.push_back({ResolvePrefix(types, PrefixOf(word)), std::string(LocalName(word))});
        // No more than 32 types are kept, however many the probe lists.
        if (probe.types.size() >= 32)
            break;
    }
    probe.scopes = ChildText(p, "Scopes");
    return true;
}

bool ProbeWantsVideoDevice(const Probe& probe)
{
    if (probe.types.empty())
        return true;
    for (const auto& t : probe.types) {
        bool nvt = t.local == "NetworkVideoTransmitter" && (t.ns.empty() || t.ns == kNsNetwork);
        bool device = t.local == "Device" && (t.ns.empty() || t.ns == kNsDevice);
        if (nvt || device)
            return true;
    }
    return false;
}

namespace {

// A header without relatesTo is a probe and is addressed to the discovery URN; one with relatesTo
// answers a probe and goes to the anonymous role. The action is appended unescaped, and both
// callers here pass fixed words.
std::string DiscoveryHeader(std::string_view action, std::string_view messageId, std::string_view relatesTo)
{
    std::string h = "<wsa:MessageID>" + Escape(messageId) + "</wsa:MessageID>";
    if (!relatesTo.empty())
        h += "<wsa:RelatesTo>" + Escape(relatesTo) + "</wsa:RelatesTo>";
    h += "<wsa:To s:mustUnderstand=\"1\">";
    h += relatesTo.empty() ? "urn:schemas-xmlsoap-org:ws:2005:04:discovery"
                           : "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous";
    h += "</wsa:To><wsa:Action s:mustUnderstand=\"1\">http://schemas.xmlsoap.org/ws/2005/04/discovery/";
    h += action;
    h += "</wsa:Action>";
    return h;
}

} // namespace

std::string BuildProbe(std::string_view messageId)
{
    return Envelope("<d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe>",
                    DiscoveryHeader("Probe", messageId, {}));
}

std::string BuildProbeMatches(std::string_view relatesTo, std::string_view messageId, const ProbeMatch& match)
{
    std::string xaddrs;
    for (const auto& x : match.xaddrs) {
        if (!xaddrs.empty())
            xaddrs += ' ';
        xaddrs += x;
    }
    std::string body = "<d:ProbeMatches><d:ProbeMatch><wsa:EndpointReference><wsa:Address>" + Escape(match.endpoint) +
                       "</wsa:Address></wsa:EndpointReference><d:Types>" + Escape(match.types) +
                       "</d:Types><d:Scopes>" + Escape(match.scopes) + "</d:Scopes><d:XAddrs>" + Escape(xaddrs) +
                       "</d:XAddrs><d:MetadataVersion>" + Escape(match.metadataVersion) +
                       "</d:MetadataVersion></d:ProbeMatch></d:ProbeMatches>";
    return Envelope(body, DiscoveryHeader("ProbeMatches", messageId, relatesTo));
}

bool ParseProbeMatches(std::string_view text, std::string& relatesTo, std::vector<ProbeMatch>& matches)
{
    // Both outputs are cleared first, so a false return leaves them empty rather than stale.
    matches.clear();
    relatesTo.clear();
    if (text.size() > kMaxDatagramBytes)
        return false;
    SoapMessage message;
    std::string error;
    if (!message.Parse(text, error) || message.Action() != "ProbeMatches")
        return false;
    relatesTo = ChildText(message.Header(), "RelatesTo");
    for (const TiXmlElement* m = message.Payload()->FirstChildElement(); m; m = m->NextSiblingElement()) {
        // Children other than ProbeMatch are skipped, whatever their prefix.
        if (LocalName(m->ValueStr()) != "ProbeMatch")
            continue;
        ProbeMatch match;
        match.endpoint = Text(Path(m, "EndpointReference/Address"));
        match.types = ChildText(m, "Types");
        match.scopes = ChildText(m, "Scopes");
        match.metadataVersion = ChildText(m, "MetadataVersion");
        std::istringstream words(ChildText(m, "XAddrs"));
        std::string word;
        // At most 16 addresses are kept per match.
        while (words >> word && match.xaddrs.size() < 16)
            match.xaddrs.push_back(word);
        if (!match.xaddrs.empty())
            matches.push_back(std::move(match));
        // Only matches that were kept count toward the limit of 64.
        if (matches.size() >= 64)
            break;
    }
    return true;
}

std::string Scope(std::string_view kind, std::string_view value)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out = "onvif://www.onvif.org/";
    out += kind;
    out += '/';
    // Only letters, digits and "-_.~" pass through; every other byte, UTF-8 bytes included,
    // becomes %XX with uppercase hex, so "Lab 2" becomes "Lab%202".
    for (unsigned char c : value) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '_' || c == '.' || c == '~';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string ScopeValue(std::string_view scopes, std::string_view kind)
{
    std::string prefix = "onvif://www.onvif.org/" + std::string(kind) + "/";
    std::istringstream words{std::string(scopes)};
    std::string word;
    while (words >> word) {
        // The kind must match exactly, case included, and only the first matching scope is read;
        // an empty result means either that no scope matched or that the value was empty.
        if (word.compare(0, prefix.size(), prefix) != 0)
            continue;
        std::string raw = word.substr(prefix.size());
        std::string out;
        for (size_t i = 0; i < raw.size(); ++i) {
            auto hex = [](char c) {
                return c >= '0' && c <= '9'   ? c - '0'
                       : c >= 'a' && c <= 'f' ? c - 'a' + 10
                       : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                              : -1;
            };
            // A '%' is decoded only when two hex digits follow it, so "Lab%202" gives "Lab 2"
            // while a stray "%G1" is copied as it is.
            if (raw[i] == '%' && i + 2 < raw.size() && hex(raw[i + 1]) >= 0 && hex(raw[i + 2]) >= 0) {
                out += static_cast<char>(hex(raw[i + 1]) * 16 + hex(raw[i + 2]));
                i += 2;
            } else {
                out += raw[i];
            }
        }
        return out;
    }
    return {};
}

} // namespace onvif
