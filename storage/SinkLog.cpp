#include "storage/SinkLog.h"

#include <cstdio>

void SinkLogV(void (*sink)(const char* text), const char* format, va_list args)
{
    if (sink == nullptr) {
        return;
    }
    char line[2048];
    std::vsnprintf(line, sizeof line, format, args);
    sink(line);
}
