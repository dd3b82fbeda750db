#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace onvif {

// Builds an XML fragment element by element: every text and attribute value is escaped, every
// element closed in order. An element closed with nothing inside ends "/>"; Leaf always writes
// both tags. Used for SOAP bodies, where a concatenated string would let a name or a token
// from the network end an element early.
class XmlWriter {
public:
    // "<name"; attributes may follow until the first text or child.
    XmlWriter& Open(std::string_view name);
    XmlWriter& Attr(std::string_view name, std::string_view value);
    XmlWriter& Attr(std::string_view name, long long value);
    XmlWriter& Text(std::string_view text);
    // <name>text</name>
    XmlWriter& Leaf(std::string_view name, std::string_view text);
    XmlWriter& Leaf(std::string_view name, long long value);
    // A fragment that is XML already (another writer's, a fixed text).
    XmlWriter& Raw(std::string_view xml);
    // Ends the innermost open element.
    XmlWriter& Close();

    // The text so far with every open element closed.
    std::string Str();

private:
    void EndStartTag();

    std::string out_;
    std::vector<std::string> open_;
    bool inStartTag_ = false;
};

} // namespace onvif
