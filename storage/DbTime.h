#pragma once

#include <cstdint>
#include <string>

// The text form of every time stored in the station's databases: local time as
// "yyyy-mm-dd hh:mm:ss" (each field at least two digits).
std::string FormatDbTime(int64_t time);

// Reads "%d-%d-%d %d:%d:%d" as local time with daylight saving off. nullptr, or a text with
// fewer than six numbers, gives the current time.
int64_t ParseDbTime(const char* text);
