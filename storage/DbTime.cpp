/*
 * Converts between Unix seconds and the databases' local-time text. FormatDbTime breaks a time
 * down with localtime_r and prints six zero-padded fields; ParseDbTime scans six numbers back and
 * rebuilds the time with mktime.
 */
#include "storage/DbTime.h"

#include <cstdio>
#include <ctime>

std::string FormatDbTime(int64_t time)
{
    std::time_t t = static_cast<std::time_t>(time);
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr) {
        // When the time cannot be broken down, the fields of the epoch's first day at midnight are
        // printed rather than an unset struct.
        tm = std::tm{};
        tm.tm_mday = 1;
        tm.tm_year = 70;
    }
    char buf[96];
    std::snprintf(buf, sizeof buf, "%02d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

int64_t ParseDbTime(const char* text)
{
    if (text == nullptr) {
        return static_cast<int64_t>(std::time(nullptr));
    }
    long long v[6] = {};
    // Fewer than six conversions falls back to the current time, as nullptr does.
    if (std::sscanf(text, "%lld-%lld-%lld %lld:%lld:%lld", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) < 6) {
        return static_cast<int64_t>(std::time(nullptr));
    }
    // Text from a file written elsewhere may hold any number; keep the arithmetic in range.
    auto field = [](long long x, int offset) {
        constexpr long long kLimit = 1000000000;
        // Clamping to ±1000000000 keeps the int cast and the offset subtraction from overflowing,
        // so 5000000000 becomes 1000000000.
        x = x < -kLimit ? -kLimit : (x > kLimit ? kLimit : x);
        return static_cast<int>(x) - offset;
    };
    std::tm tm{};
    tm.tm_year = field(v[0], 1900);
    tm.tm_mon = field(v[1], 1);
    tm.tm_mday = field(v[2], 0);
    tm.tm_hour = field(v[3], 0);
    tm.tm_min = field(v[4], 0);
    tm.tm_sec = field(v[5], 0);
    tm.tm_isdst = 0;
    // mktime normalizes out-of-range fields, so a month field of 13 (tm_mon 12) rolls into the
    // next year.
    return static_cast<int64_t>(std::mktime(&tm));
}
