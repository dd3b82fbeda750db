/*
 * Formats printf-style text into a std::string in two passes: one measures the length, the other
 * writes the text.
 */
#include "storage/FormatText.h"

#include <cstdio>

std::string FormatText(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = FormatTextV(format, args);
    va_end(args);
    return text;
}

std::string FormatTextV(const char* format, va_list args)
{
    va_list copy;
    // The measuring pass consumes its va_list, so it works on a copy and leaves args for the
    // writing pass.
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    if (n > 0) {
        text.resize(static_cast<size_t>(n));
        // The size of n+1 lets vsnprintf put its terminating zero in the string's own terminator
        // slot.
        std::vsnprintf(text.data(), text.size() + 1, format, args);
    }
    return text;
}
