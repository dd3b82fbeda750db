#include "storage/SqlText.h"

#include <algorithm>

namespace {

unsigned char FoldAscii(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

} // namespace

std::string QuoteSqlText(std::string_view value)
{
    std::string out;
    out.reserve(value.size() + 2);
    out += '\'';
    for (char c : value) {
        out += c;
        if (c == '\'') {
            out += '\'';
        }
    }
    out += '\'';
    return out;
}

std::string ExpandSqlForLog(std::string_view sql, const std::vector<std::string>& values)
{
    std::string out;
    size_t next = 0;
    for (char c : sql) {
        if (c == '?' && next < values.size()) {
            out += QuoteSqlText(values[next++]);
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<std::string> NoCasePrefixUpperBound(std::string_view prefix)
{
    // NOCASE compares the texts with A-Z folded to a-z, so work in that folded space: the
    // bound is the folded prefix with its last byte raised by one, dropping trailing 0xFF.
    std::string bound;
    bound.reserve(prefix.size());
    for (char c : prefix) {
        bound += static_cast<char>(FoldAscii(static_cast<unsigned char>(c)));
    }
    while (!bound.empty() && static_cast<unsigned char>(bound.back()) == 0xFF) {
        bound.pop_back();
    }
    if (bound.empty()) {
        return std::nullopt;
    }
    unsigned char last = static_cast<unsigned char>(bound.back()) + 1;
    if (last >= 'A' && last <= 'Z') {
        // Only '@' + 1 lands here; 'A' would compare as 'a' and take in "[" to "`".
        last = '[';
    }
    bound.back() = static_cast<char>(last);
    return bound;
}

bool ContainsNoCase(std::string_view haystack, std::string_view needle)
{
    auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(), [](char a, char b) {
        return FoldAscii(static_cast<unsigned char>(a)) == FoldAscii(static_cast<unsigned char>(b));
    });
    return it != haystack.end() || needle.empty();
}

// Positions count bytes on the BLOB: GBK bytes are not UTF-8 characters, and SQLite's
// character counting differs between instr and substr on them.
const char* const kMacAddressOfP2pid =
    "CAST(substr(substr(CAST(P2PID AS BLOB), NULLIF(instr(CAST(P2PID AS BLOB), X'4D41433D'), 0) + 4), 1, "
    "NULLIF(instr(substr(CAST(P2PID AS BLOB), NULLIF(instr(CAST(P2PID AS BLOB), X'4D41433D'), 0) + 4), X'2C'), 0) - 1) "
    "AS TEXT)";

std::string MacAddressLookupSql(const std::string& table)
{
    return "SELECT EXISTS (SELECT 1 FROM " + table + " WHERE " + kMacAddressOfP2pid + " COLLATE NOCASE = ?1)";
}
