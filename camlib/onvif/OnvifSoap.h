#pragma once

#include <tinyxml.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

// SOAP 1.2 as ONVIF devices speak it, written by hand over TinyXML. TinyXML knows nothing of
// namespaces: elements keep their prefixed names ("tds:GetDeviceInformation"), so lookups here go
// by local name and resolve a prefix through the xmlns attributes in scope when the namespace
// matters. Shared by the camera library's ONVIF transport and camsim's ONVIF face.
namespace onvif {

inline constexpr std::string_view kNsSoap = "http://www.w3.org/2003/05/soap-envelope";
inline constexpr std::string_view kNsDevice = "http://www.onvif.org/ver10/device/wsdl";
inline constexpr std::string_view kNsMedia = "http://www.onvif.org/ver10/media/wsdl";
inline constexpr std::string_view kNsImaging = "http://www.onvif.org/ver20/imaging/wsdl";
inline constexpr std::string_view kNsPtz = "http://www.onvif.org/ver20/ptz/wsdl";
inline constexpr std::string_view kNsSchema = "http://www.onvif.org/ver10/schema";
inline constexpr std::string_view kNsError = "http://www.onvif.org/ver10/error";
inline constexpr std::string_view kNsNetwork = "http://www.onvif.org/ver10/network/wsdl";
inline constexpr std::string_view kNsAddressing = "http://schemas.xmlsoap.org/ws/2004/08/addressing";
inline constexpr std::string_view kNsDiscovery = "http://schemas.xmlsoap.org/ws/2005/04/discovery";
inline constexpr std::string_view kNsWsse =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
inline constexpr std::string_view kNsWsu =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";

// Largest SOAP message either side reads; a longer one is refused before it is parsed.
inline constexpr size_t kMaxMessageBytes = 1024 * 1024;
// TinyXML parses recursively: deeper documents are refused before parsing.
inline constexpr int kMaxDepth = 32;

// "tds:GetDeviceInformation" -> "GetDeviceInformation".
std::string_view LocalName(std::string_view qualified);
// The local name of an element's own name; empty for null.
std::string_view LocalName(const TiXmlElement* e);
std::string_view PrefixOf(std::string_view qualified);
// The namespace a prefix stands for at element e (the default namespace for an empty prefix);
// empty when no xmlns attribute in scope declares it.
std::string ResolvePrefix(const TiXmlElement* e, std::string_view prefix);
// The namespace of the element's own name.
std::string NamespaceOf(const TiXmlElement* e);
// First child element with that local name, whatever its prefix; null when none.
const TiXmlElement* Child(const TiXmlElement* parent, std::string_view localName);
// Follows a path of local names ("Body/Fault/Reason"); null when a step is missing.
const TiXmlElement* Path(const TiXmlElement* from, std::string_view path);
// The element's text without leading and trailing blanks and line ends (empty for null or no
// text): every value read here (tokens, numbers, booleans, addresses, times) collapses blanks.
std::string Text(const TiXmlElement* e);
std::string ChildText(const TiXmlElement* parent, std::string_view localName);
// An attribute by local name ("wsu:Id" matches "Id"); empty when absent.
std::string AttrByLocalName(const TiXmlElement* e, std::string_view localName);
// Text safe inside XML content and double-quoted attributes.
std::string Escape(std::string_view text);

// A parsed SOAP envelope.
class SoapMessage {
public:
    SoapMessage();
    ~SoapMessage();
    SoapMessage(const SoapMessage&) = delete;
    SoapMessage& operator=(const SoapMessage&) = delete;

    // False (and why) when the text is too large, nests too deep, is not XML or not a SOAP
    // envelope with a body.
    bool Parse(std::string_view text, std::string& error);

    const TiXmlElement* Envelope() const { return envelope_; }
    const TiXmlElement* Header() const; // null when the message has none
    const TiXmlElement* Body() const { return body_; }
    // The body's first element: the request, the answer or the fault.
    const TiXmlElement* Payload() const;
    // Local name and namespace of the payload ("GetDeviceInformation", kNsDevice).
    std::string Action() const;
    std::string ActionNamespace() const;

    // The payload when it is not a fault and its local name is this one, else null: an answer of
    // another call is no answer.
    const TiXmlElement* Expect(std::string_view localName) const;

    bool IsFault() const;
    // The innermost fault subcode's value ("ter:NotAuthorized") and the first reason text.
    std::string FaultSubcode() const;
    std::string FaultReason() const;
    // Every code value and the reason on one line, at most 256 bytes, for a log.
    std::string FaultText() const;
    // A fault whose code or a subcode is ter:NotAuthorized or wsse:FailedAuthentication: the
    // login was refused.
    bool FaultIsNotAuthorized() const;

private:
    std::unique_ptr<TiXmlDocument> doc_;
    const TiXmlElement* envelope_ = nullptr;
    const TiXmlElement* body_ = nullptr;
};

// A whole envelope declaring the usual prefixes (s, tds, trt, timg, tptz, tt, ter, wsa, d, dn,
// wsse, wsu) around the given header and body content.
std::string Envelope(std::string_view body, std::string_view header = {});
// A SOAP 1.2 fault envelope: code "s:Sender" or "s:Receiver", subcode such as
// "ter:ActionNotSupported", plain reason text (escaped here).
std::string Fault(std::string_view code, std::string_view subcode, std::string_view reason);

} // namespace onvif
