#pragma once

#include <cstdarg>
#include <string>

// printf into a string of whatever length the values need (serial numbers come from outside).
std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatTextV(const char* format, va_list args);
