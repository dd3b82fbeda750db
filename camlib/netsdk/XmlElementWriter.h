#pragma once

#include <string>
#include <string_view>

// Builds one empty XML element with attributes, "<NAME a=\"1\" b=\"x\" />". Bytes above 0x7F
// pass unchanged, so GBK texts stay GBK.
class XmlElementWriter {
public:
    explicit XmlElementWriter(std::string_view name);

    XmlElementWriter& Attr(std::string_view name, std::string_view value);
    XmlElementWriter& Attr(std::string_view name, long long value);

    std::string Str() const { return text_ + " />"; }

    static std::string Escape(std::string_view text);

private:
    std::string text_;
};
