#pragma once

#include <map>
#include <string>
#include <string_view>

// The top element of a camera message: its name and attributes. Parse fails on a text that is
// not XML, is larger than the limit or nests deeper than the limit (TinyXML parses recursively).
class XmlTopElement {
public:
    static constexpr size_t kMaxText = 256 * 1024;
    static constexpr int kMaxDepth = 16;

    bool Parse(std::string_view text);

    const std::string& Name() const { return name_; }
    bool Has(const std::string& attr) const { return attrs_.count(attr) != 0; }
    std::string Text(const std::string& attr) const;
    // "%d"-like reading; fallback when absent or without digits.
    int Int(const std::string& attr, int fallback = 0) const;

private:
    std::string name_;
    std::map<std::string, std::string> attrs_;
};
