#include "camlib/netsdk/XmlElementWriter.h"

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
            // Control characters cannot stand in an attribute; a camera text never needs them.
            if (static_cast<unsigned char>(c) < 0x20) {
                out += ' ';
            } else {
                out += c;
            }
        }
    }
    return out;
}
