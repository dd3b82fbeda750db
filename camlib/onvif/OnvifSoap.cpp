/*
 * Reads SOAP and ONVIF XML by local name, ignoring namespace prefixes, and builds outgoing
 * envelopes and faults. SoapMessage owns the parsed document and keeps pointers to its envelope
 * and body. Header, Payload, Action, Expect and the fault readers all work from those pointers,
 * and they yield null or empty results after a failed Parse. The fault readers accept both SOAP
 * 1.2 Code/Subcode/Reason and SOAP 1.1 faultcode/faultstring.
 */
#include "camlib/onvif/OnvifSoap.h"

#include "xml/XmlGuard.h"

#include <vector>

namespace onvif {

std::string_view LocalName(std::string_view qualified)
{
    auto colon = qualified.find(':');
    // "tt:Name" gives "Name"; a name without a colon comes back unchanged.
    return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

std::string_view LocalName(const TiXmlElement* e)
{
    return e != nullptr ? LocalName(std::string_view(e->ValueStr())) : std::string_view();
}

std::string_view PrefixOf(std::string_view qualified)
{
    auto colon = qualified.find(':');
    // An empty prefix makes ResolvePrefix look up the default xmlns declaration.
    return colon == std::string_view::npos ? std::string_view() : qualified.substr(0, colon);
}

std::string ResolvePrefix(const TiXmlElement* e, std::string_view prefix)
{
    std::string attr = prefix.empty() ? std::string("xmlns") : "xmlns:" + std::string(prefix);
    // The walk climbs from the element through its ancestors and stops at the document node. The
    // nearest declaration wins, and an undeclared prefix gives empty text.
    for (const TiXmlNode* n = e; n != nullptr; n = n->Parent()) {
        const TiXmlElement* el = n->ToElement();
        if (el == nullptr)
            break;
        if (const char* v = el->Attribute(attr.c_str()))
            return v;
    }
    return {};
}

std::string NamespaceOf(const TiXmlElement* e)
{
    return e ? ResolvePrefix(e, PrefixOf(e->ValueStr())) : std::string();
}

const TiXmlElement* Child(const TiXmlElement* parent, std::string_view localName)
{
    if (parent == nullptr)
        return nullptr;
    for (const TiXmlElement* c = parent->FirstChildElement(); c; c = c->NextSiblingElement()) {
        // Only the local name is compared, so any prefix or namespace matches.
        if (LocalName(c->ValueStr()) == localName)
            return c;
    }
    return nullptr;
}

const TiXmlElement* Path(const TiXmlElement* from, std::string_view path)
{
    const TiXmlElement* e = from;
    // "Reason/Text" steps to Reason, then to its Text child. A missing step gives null, and an
    // empty path returns from itself.
    while (e != nullptr && !path.empty()) {
        auto slash = path.find('/');
        e = Child(e, path.substr(0, slash));
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    }
    return e;
}

std::string Text(const TiXmlElement* e)
{
    const char* t = e ? e->GetText() : nullptr;
    if (t == nullptr)
        return {};
    std::string_view v(t);
    // Surrounding blanks are trimmed: "  abc \n" gives "abc", and blanks alone give empty text.
    const size_t b = v.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos)
        return {};
    return std::string(v.substr(b, v.find_last_not_of(" \t\r\n") - b + 1));
}

std::string ChildText(const TiXmlElement* parent, std::string_view localName)
{
    return Text(Child(parent, localName));
}

std::string AttrByLocalName(const TiXmlElement* e, std::string_view localName)
{
    if (e == nullptr)
        return {};
    for (const TiXmlAttribute* a = e->FirstAttribute(); a; a = a->Next()) {
        if (LocalName(a->Name()) == localName)
            return a->ValueStr();
    }
    return {};
}

std::string Escape(std::string_view text)
{
    return EscapeXml(text);
}

SoapMessage::SoapMessage() = default;
SoapMessage::~SoapMessage() = default;

bool SoapMessage::Parse(std::string_view text, std::string& error)
{
    // The pointers are cleared and a fresh document is made first, so after any failure Header and
    // Payload return null. envelope_ and body_ point into doc_ and are valid only until the next
    // Parse replaces it.
    envelope_ = nullptr;
    body_ = nullptr;
    doc_ = std::make_unique<TiXmlDocument>();
    if (text.size() > kMaxMessageBytes) {
        error = "message larger than 1 MiB";
        return false;
    }
    if (XmlNestsDeeperThan(text, kMaxDepth)) {
        error = "message nests too deep";
        return false;
    }
    // An embedded zero ends the text early, which is harmless.
    ParseXmlText(*doc_, text, TIXML_ENCODING_UTF8);
    const TiXmlElement* root = doc_->RootElement();
    if (doc_->Error() || root == nullptr) {
        error = "not XML";
        return false;
    }
    // Only the local name is checked; the envelope's namespace is not.
    if (LocalName(root->ValueStr()) != "Envelope") {
        error = "not a SOAP envelope";
        return false;
    }
    const TiXmlElement* body = Child(root, "Body");
    if (body == nullptr) {
        error = "SOAP envelope without a body";
        return false;
    }
    envelope_ = root;
    body_ = body;
    return true;
}

const TiXmlElement* SoapMessage::Header() const
{
    return Child(envelope_, "Header");
}

const TiXmlElement* SoapMessage::Payload() const
{
    return body_ ? body_->FirstChildElement() : nullptr;
}

std::string SoapMessage::Action() const
{
    const TiXmlElement* p = Payload();
    return p ? std::string(LocalName(p->ValueStr())) : std::string();
}

std::string SoapMessage::ActionNamespace() const
{
    return NamespaceOf(Payload());
}

const TiXmlElement* SoapMessage::Expect(std::string_view localName) const
{
    const TiXmlElement* p = Payload();
    // A fault never matches, even when localName is "Fault", because IsFault is checked first.
    return p != nullptr && !IsFault() && LocalName(p) == localName ? p : nullptr;
}

bool SoapMessage::IsFault() const
{
    return Action() == "Fault";
}

std::string SoapMessage::FaultSubcode() const
{
    const TiXmlElement* code = Child(Payload(), "Code");
    std::string value;
    // Subcodes nest: the innermost names the fault most precisely.
    for (const TiXmlElement* c = code; c != nullptr; c = Child(c, "Subcode")) {
        std::string v = ChildText(c, "Value");
        if (!v.empty())
            value = v;
    }
    if (value.empty()) // SOAP 1.1 style
        value = ChildText(Payload(), "faultcode");
    return value;
}

std::string SoapMessage::FaultReason() const
{
    // SOAP 1.2 Reason/Text comes first, then SOAP 1.1 faultstring.
    std::string reason = Text(Path(Payload(), "Reason/Text"));
    if (reason.empty())
        reason = ChildText(Payload(), "faultstring");
    return reason;
}

namespace {

// The values of a fault's code and its nested subcodes, outermost first (SOAP 1.1: faultcode).
std::vector<std::string> FaultCodes(const TiXmlElement* fault)
{
    std::vector<std::string> codes;
    // At most eight codes are collected, however deep the subcodes nest.
    for (const TiXmlElement* c = Child(fault, "Code"); c != nullptr && codes.size() < 8; c = Child(c, "Subcode")) {
        std::string v = ChildText(c, "Value");
        if (!v.empty())
            codes.push_back(std::move(v));
    }
    if (codes.empty()) {
        std::string v = ChildText(fault, "faultcode");
        if (!v.empty())
            codes.push_back(std::move(v));
    }
    return codes;
}

} // namespace

std::string SoapMessage::FaultText() const
{
    if (!IsFault())
        return {};
    std::string text;
    // Codes and reason are joined by single spaces, such as "s:Sender ter:NotAuthorized Sender not
    // authorized".
    for (const std::string& code : FaultCodes(Payload()))
        text.append(text.empty() ? "" : " ").append(code);
    const std::string reason = FaultReason();
    if (!reason.empty())
        text.append(text.empty() ? "" : " ").append(reason);
    constexpr size_t kMax = 256;
    if (text.size() > kMax) {
        // Cut before a character, never inside one: the text may end up in UTF-8 XML.
        size_t cut = kMax;
        // Bytes of the form 10xxxxxx continue a character. Stepping back over them makes the cut
        // fall on the first byte of a character, so if a character starts at 255, cut becomes 255.
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            --cut;
        text.resize(cut);
    }
    return text;
}

bool SoapMessage::FaultIsNotAuthorized() const
{
    if (!IsFault())
        return false;
    for (const std::string& code : FaultCodes(Payload())) {
        const std::string_view local = LocalName(std::string_view(code));
        // Local names are compared, so any prefix on the code is accepted.
        if (local == "NotAuthorized" || local == "FailedAuthentication")
            return true;
    }
    return false;
}

std::string Envelope(std::string_view body, std::string_view header)
{
    std::string out;
    out.reserve(body.size() + header.size() + 1024);
    // Every prefix is declared on the root, so the body and header fragments can use s:, tds:, tt:
    // and the rest without declaring them. The reserve of 1024 bytes leaves room for this fixed
    // prologue.
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<s:Envelope xmlns:s=\"";
    out += kNsSoap;
    out += "\" xmlns:tds=\"";
    out += kNsDevice;
    out += "\" xmlns:trt=\"";
    out += kNsMedia;
    out += "\" xmlns:timg=\"";
    out += kNsImaging;
    out += "\" xmlns:tptz=\"";
    out += kNsPtz;
    out += "\" xmlns:tt=\"";
    out += kNsSchema;
    out += "\" xmlns:ter=\"";
    out += kNsError;
    out += "\" xmlns:wsa=\"";
    out += kNsAddressing;
    out += "\" xmlns:d=\"";
    out += kNsDiscovery;
    out += "\" xmlns:dn=\"";
    out += kNsNetwork;
    out += "\" xmlns:wsse=\"";
    out += kNsWsse;
    out += "\" xmlns:wsu=\"";
    out += kNsWsu;
    out += "\">";
    // A Header element is written only when there is header text.
    if (!header.empty()) {
        out += "<s:Header>";
        out += header;
        out += "</s:Header>";
    }
    out += "<s:Body>";
    out += body;
    out += "</s:Body></s:Envelope>";
    return out;
}

std::string Fault(std::string_view code, std::string_view subcode, std::string_view reason)
{
    // Code, subcode and reason are escaped; the Subcode element is written only when subcode is
    // not empty.
    std::string body = "<s:Fault><s:Code><s:Value>" + Escape(code) + "</s:Value>";
    if (!subcode.empty())
        body += "<s:Subcode><s:Value>" + Escape(subcode) + "</s:Value></s:Subcode>";
    body += "</s:Code><s:Reason><s:Text xml:lang=\"en\">" + Escape(reason) + "</s:Text></s:Reason></s:Fault>";
    return Envelope(body);
}

} // namespace onvif
