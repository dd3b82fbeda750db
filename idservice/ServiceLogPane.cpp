/*
 * Keeps the newest 300 log lines, each prefixed with a local time stamp, and passes each new line
 * to onLine when it is set.
 */
#include "idservice/ServiceLogPane.h"

#include <cstdio>
#include <ctime>

void ServiceLogPane::AppendLogPane(const std::string& text)
{
    time_t now = time(nullptr);
    tm local{};
    // localtime_r fills the caller's tm rather than a shared static one.
    localtime_r(&now, &local);
    char stamp[64];
    snprintf(stamp, sizeof(stamp), "%04d-%02d-%02d %02d:%02d:%02d ", local.tm_year + 1900, local.tm_mon + 1,
             local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    lines_.push_back(stamp + text);
    while (lines_.size() > kMaxLines) {
        lines_.pop_front();
    }
    if (onLine) {
        onLine(lines_.back());
    }
}

std::string ServiceLogPane::Text() const
{
    std::string all;
    for (const std::string& line : lines_) {
        all += line;
        all += "\r\n";
    }
    return all;
}
