/*
 * Reads a camera message into the name and attributes of its top element, refusing oversized or
 * deeply nested text before TinyXML parses it; Text and Int then read from the stored attributes.
 */
#include "camlib/netsdk/XmlTopElement.h"

#include "xml/XmlGuard.h"

#include <tinyxml.h>

bool XmlTopElement::Parse(std::string_view text)
{
    name_.clear();
    attrs_.clear();
    if (text.size() > kMaxText || XmlNestsDeeperThan(text, kMaxDepth))
        return false;
    // TinyXML reads up to the first zero byte.
    std::string copy(text.substr(0, text.find('\0')));
    TiXmlDocument doc;
    // Legacy encoding passes bytes through unchanged.
    doc.Parse(copy.c_str(), nullptr, TIXML_ENCODING_LEGACY);
    if (doc.Error())
        return false;
    const TiXmlElement* top = doc.RootElement();
    if (top == nullptr)
        return false;
    name_ = top->ValueStr();
    for (const TiXmlAttribute* a = top->FirstAttribute(); a != nullptr; a = a->Next()) {
        attrs_[a->NameTStr()] = a->ValueStr();
    }
    return true;
}

std::string XmlTopElement::Text(const std::string& attr) const
{
    auto it = attrs_.find(attr);
    return it == attrs_.end() ? std::string() : it->second;
}

int XmlTopElement::Int(const std::string& attr, int fallback) const
{
    auto it = attrs_.find(attr);
    int value = fallback;
    // Absent or unparsable attributes give fallback, whatever ParseDecimalInt left in value.
    if (it == attrs_.end() || !ParseDecimalInt(it->second.c_str(), value))
        return fallback;
    return value;
}
