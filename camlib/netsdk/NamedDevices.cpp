/*
 * Turns the text list of ONVIF devices into address ranges and lower-cased NAME/HARDWARE glob
 * patterns, and decides for one discovery answer whether it is named. Parse splits the list on
 * commas and semicolons, sorts each entry into a range or a pattern, and rejects the whole list on
 * one bad entry. Names checks three things in order: the all flag, then the ranges against the
 * answer's address, then the patterns against its name and hardware scopes.
 */
#include "camlib/netsdk/NamedDevices.h"

#include "camlib/onvif/WsDiscovery.h"

#include <arpa/inet.h>

#include <cctype>

namespace {

// Each byte goes to tolower through unsigned char, so bytes above 127 arrive as valid values
// rather than negative ones.
std::string Folded(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

std::string_view Trimmed(std::string_view text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0) {
        text.remove_suffix(1);
    }
    return text;
}

std::optional<uint32_t> Address(std::string_view text)
{
    in_addr a{};
    if (text.empty() || text.size() > 15 || inet_pton(AF_INET, std::string(text).c_str(), &a) != 1) {
        return std::nullopt;
    }
    return ntohl(a.s_addr);
}

// Glob with * and ?, both sides folded already; iterative, so a long name cannot blow the stack.
bool Matches(std::string_view pattern, std::string_view text)
{
    // On a mismatch the search backtracks only to the last star, which then swallows one more text
    // character. For example, "ab*c" against "abxc": a and b match, the star is noted at p=2 with
    // resume=2, c misses x, so t moves to 3, c matches, and p ends at the pattern's end.
    size_t p = 0;
    size_t t = 0;
    size_t star = std::string_view::npos;
    size_t resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    // Stars left at the pattern's end match the empty rest of the text.
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

} // namespace

NamedDevices NamedDevices::All()
{
    NamedDevices d;
    d.all_ = true;
    return d;
}

std::optional<NamedDevices> NamedDevices::Parse(std::string_view text)
{
    NamedDevices d;
    while (!text.empty()) {
        const size_t end = text.find_first_of(",;");
        const std::string_view entry = Trimmed(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (entry.empty()) {
            continue;
        }
        if (entry == "*") {
            d.all_ = true;
            continue;
        }
        // An entry of only digits, dots, dashes and blanks must be an address or a range. A
        // malformed one fails the whole parse instead of becoming a name pattern.
        const bool looksLikeAddress = entry.find_first_not_of("0123456789.- ") == std::string_view::npos;
        if (looksLikeAddress) {
            const size_t dash = entry.find('-');
            const auto first = Address(Trimmed(entry.substr(0, dash)));
            if (!first) {
                return std::nullopt;
            }
            Range r{*first, *first};
            if (dash != std::string_view::npos) {
                const std::string_view tail = Trimmed(entry.substr(dash + 1));
                if (auto last = Address(tail)) {
                    r.last = *last;
                } else if (!tail.empty() && tail.size() <= 3 &&
                           tail.find_first_not_of("0123456789") == std::string_view::npos &&
                           std::stoi(std::string(tail)) <= 255) {
                    r.last = (*first & 0xFFFFFF00u) | static_cast<uint32_t>(std::stoi(std::string(tail)));
                } else {
                    return std::nullopt;
                }
                if (r.last < r.first) {
                    return std::nullopt;
                }
            }
            d.ranges_.push_back(r);
            continue;
        }
        const size_t slash = entry.find('/');
        Pattern p;
        p.name = Folded(Trimmed(entry.substr(0, slash)));
        // Without a slash any hardware matches. A second slash in the hardware part is refused.
        p.hardware = slash == std::string_view::npos ? "*" : Folded(Trimmed(entry.substr(slash + 1)));
        if (p.name.empty() || p.hardware.empty() || p.hardware.find('/') != std::string::npos) {
            return std::nullopt;
        }
        d.patterns_.push_back(std::move(p));
    }
    return d;
}

bool NamedDevices::Names(const std::string& ip, std::string_view scopes) const
{
    if (all_) {
        return true;
    }
    if (const auto a = Address(ip)) {
        for (const Range& r : ranges_) {
            if (*a >= r.first && *a <= r.last) {
                return true;
            }
        }
    }
    if (patterns_.empty()) {
        return false;
    }
    // Scope values are folded here because the patterns were folded at parse time.
    const std::string name = Folded(onvif::ScopeValue(scopes, "name"));
    const std::string hardware = Folded(onvif::ScopeValue(scopes, "hardware"));
    for (const Pattern& p : patterns_) {
        if (Matches(p.name, name) && Matches(p.hardware, hardware)) {
            return true;
        }
    }
    return false;
}
