/*
 * Merges consecutive status lines that differ only in a leading HH:MM:SS stamp into one counted
 * entry, and formats that entry for the list.
 */
#include "station/StatusLines.h"

#include <string_view>

namespace {

bool Digit(char c)
{
    return c >= '0' && c <= '9';
}

// The line without its "%H:%M:%S" time; a line without one is compared whole.
std::string_view Body(const std::string& line)
{
    static constexpr size_t kTime = 8;
    if (line.size() >= kTime && Digit(line[0]) && Digit(line[1]) && line[2] == ':' && Digit(line[3]) &&
        Digit(line[4]) && line[5] == ':' && Digit(line[6]) && Digit(line[7])) {
        // The body keeps the character that follows the time; for "12:00:01 retry" it is " retry".
        return std::string_view(line).substr(kTime);
    }
    return line;
}

} // namespace

bool ContinueStatusRun(StatusEntry& top, const std::string& line)
{
    if (Body(top.line) != Body(line)) {
        return false;
    }
    top.line = line;
    ++top.count;
    return true;
}

std::string ShownStatusLine(const StatusEntry& entry)
{
    if (entry.count <= 1) {
        return entry.line;
    }
    // An entry that stands for three lines shows as the newest line followed by " (x3)".
    return entry.line + " (x" + std::to_string(entry.count) + ")";
}
