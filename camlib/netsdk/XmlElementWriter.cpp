#include "camlib/netsdk/XmlElementWriter.h"

#include "xml/XmlGuard.h"

XmlElementWriter::XmlElementWriter(std::string_view name) : text_("<")
{
    text_.append(name);
}

XmlElementWriter& XmlElementWriter::Attr(std::string_view name, std::string_view value)
{
    text_ += ' ';
    text_.append(name);
    text_ += "=\"";
    text_ += Escape(value);
    text_ += '"';
    return *this;
}

XmlElementWriter& XmlElementWriter::Attr(std::string_view name, long long value)
{
    return Attr(name, std::string_view(std::to_string(value)));
}

std::string XmlElementWriter::Escape(std::string_view text)
{
    // Control characters cannot stand in an attribute; a camera text never needs them.
    return EscapeXml(text, false);
}
