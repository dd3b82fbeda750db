/*
 * Writes XML text into one string, keeping a stack of the names of open elements. Open leaves the
 * start tag unfinished so that Attr calls can still add to it, and every call that writes content
 * first closes that tag with EndStartTag. Close writes "/>" when nothing followed the start tag
 * and a matching end tag otherwise. Str closes whatever is still open before it returns the text.
 */
#include "camlib/onvif/XmlWriter.h"

#include "camlib/onvif/OnvifSoap.h"

namespace onvif {

void XmlWriter::EndStartTag()
{
    if (inStartTag_) {
        out_ += '>';
        inStartTag_ = false;
    }
}

XmlWriter& XmlWriter::Open(std::string_view name)
{
    EndStartTag();
    out_ += '<';
    out_.append(name);
    open_.emplace_back(name);
    inStartTag_ = true;
    return *this;
}

XmlWriter& XmlWriter::Attr(std::string_view name, std::string_view value)
{
    // An attribute that comes after content is dropped silently rather than written into the text.
    if (!inStartTag_)
        return *this; // past the start tag an attribute has no place
    out_ += ' ';
    out_.append(name);
    out_ += "=\"";
    out_ += Escape(value);
    out_ += '"';
    return *this;
}

XmlWriter& XmlWriter::Attr(std::string_view name, long long value)
{
    return Attr(name, std::string_view(std::to_string(value)));
}

XmlWriter& XmlWriter::Text(std::string_view text)
{
    EndStartTag();
    out_ += Escape(text);
    return *this;
}

XmlWriter& XmlWriter::Leaf(std::string_view name, std::string_view text)
{
    Open(name);
    // The start tag is closed even for empty text, so an empty leaf is written as "<a></a>", not
    // "<a/>".
    EndStartTag();
    out_ += Escape(text);
    out_ += "</";
    out_.append(name);
    out_ += '>';
    open_.pop_back();
    return *this;
}

XmlWriter& XmlWriter::Leaf(std::string_view name, long long value)
{
    return Leaf(name, std::string_view(std::to_string(value)));
}

XmlWriter& XmlWriter::Raw(std::string_view xml)
{
    // The text is appended without escaping; it must already be well-formed XML.
    EndStartTag();
    out_.append(xml);
    return *this;
}

XmlWriter& XmlWriter::Close()
{
    // A Close with nothing open does nothing.
    if (open_.empty())
        return *this;
    if (inStartTag_) {
        out_ += "/>";
        inStartTag_ = false;
    } else {
        out_ += "</";
        out_ += open_.back();
        out_ += '>';
    }
    open_.pop_back();
    return *this;
}

std::string XmlWriter::Str()
{
    // Str closes every element still open, so a second call returns the same text.
    while (!open_.empty())
        Close();
    return out_;
}

} // namespace onvif
