#pragma once

#include <string>
#include <string_view>
#include <vector>

// The one home of the CSV rules of every export (the allocation record query, the test
// records): UTF-8 text, CR LF line ends, a field quoted when it holds a comma, a quote or a
// line break, its quotes doubled (RFC 4180). A field that a spreadsheet would take as a
// formula (starting with = + - @, or a tab or carriage return) gets a leading apostrophe, so a
// crafted serial number cannot run anything on the office PC that opens the file. The file
// starts with a UTF-8 byte order mark (without it Excel on a Chinese Windows reads GBK).
inline constexpr std::string_view kCsvByteOrderMark = "\xEF\xBB\xBF";

// One field, UTF-8, appended as the file holds it.
void AppendCsvField(std::string& out, std::string_view field);
// Fields separated by commas, then CR LF.
void AppendCsvLine(std::string& out, const std::vector<std::string>& fields);
