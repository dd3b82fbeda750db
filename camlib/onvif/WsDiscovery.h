#pragma once

#include <string>
#include <string_view>
#include <vector>

// WS-Discovery (2005/04, as ONVIF uses it): Probe and ProbeMatches over UDP, port 3702,
// multicast group 239.255.255.250.
namespace onvif {

inline constexpr unsigned short kDiscoveryPort = 3702;
inline constexpr const char* kDiscoveryGroup = "239.255.255.250";
// Largest datagram either side reads.
inline constexpr size_t kMaxDatagramBytes = 64 * 1024;

// "urn:uuid:" and 128 random bits in the usual 8-4-4-4-12 form.
std::string NewUrnUuid();

// A type a probe asks for, its prefix resolved.
struct QualifiedName {
    std::string ns;
    std::string local;
};

struct Probe {
    std::string messageId;
    std::vector<QualifiedName> types;
    std::string scopes;
};

// False when the text is not a WS-Discovery Probe.
bool ParseProbe(std::string_view text, Probe& probe);
// A probe with no types asks for every device; otherwise one of its types must be
// dn:NetworkVideoTransmitter or tds:Device (a prefix nobody declared matches by local name).
bool ProbeWantsVideoDevice(const Probe& probe);
// A probe for dn:NetworkVideoTransmitter with the given message id.
std::string BuildProbe(std::string_view messageId);

struct ProbeMatch {
    std::string endpoint; // urn:uuid:…, stable per device
    std::string types;    // "dn:NetworkVideoTransmitter tds:Device"
    std::string scopes;   // blank-separated onvif:// scope URIs
    std::vector<std::string> xaddrs;
    std::string metadataVersion = "1";
};

std::string BuildProbeMatches(std::string_view relatesTo, std::string_view messageId, const ProbeMatch& match);
// Reads a ProbeMatches answer; relatesTo is the probe's message id it answers. False when the
// text is not a ProbeMatches message; matches without XAddrs are skipped.
bool ParseProbeMatches(std::string_view text, std::string& relatesTo, std::vector<ProbeMatch>& matches);

// An ONVIF scope URI, "onvif://www.onvif.org/name/<value>", with the value percent-encoded.
std::string Scope(std::string_view kind, std::string_view value);
// The value of the first scope of that kind in a blank-separated scope list, percent-decoded.
std::string ScopeValue(std::string_view scopes, std::string_view kind);

} // namespace onvif
