/*
 * Looks up one key by reading the INI file line by line from the top and returning at the first
 * match. The file is never kept in memory.
 */
#include "app/IniFile.h"

#include <fstream>
#include <strings.h>

namespace {

std::string Trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) {
        return {};
    }
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

bool SameName(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace

bool ReadIniString(const std::string& path, const std::string& section, const std::string& key,
                   std::string& value)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::string line;
    bool inSection = false;
    bool first = true;
    while (std::getline(in, line)) {
        // The three leading bytes are dropped from the first line only, before trimming.
        if (first && line.rfind("\xEF\xBB\xBF", 0) == 0) {
            line.erase(0, 3);
        }
        first = false;
        std::string t = Trim(line);
        // Because the line is trimmed first, an indented ';' or '#' line is a comment too, and a
        // CR before the line end is already gone.
        if (t.empty() || t[0] == ';' || t[0] == '#') {
            continue;
        }
        if (t[0] == '[') {
            size_t close = t.find(']');
            // A header without ']' ends the section. A repeated header of the same section makes
            // its keys count again.
            inSection = close != std::string::npos && SameName(Trim(t.substr(1, close - 1)), section);
            continue;
        }
        size_t eq = t.find('=');
        if (!inSection || eq == std::string::npos || !SameName(Trim(t.substr(0, eq)), key)) {
            continue;
        }
        // Everything after the first '=' is the value, including any ';' later on the line.
        std::string v = Trim(t.substr(eq + 1));
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
            v = v.substr(1, v.size() - 2);
        }
        value = v;
        return true;
    }
    return false;
}
