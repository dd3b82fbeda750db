/*
 * Formats into a 2048-byte buffer, which vsnprintf cuts and zero-terminates, then writes it.
 */
#include "storage/SinkLog.h"

#include "storage/LogSink.h"

#include <cstdio>

void SinkLogV(ILogSink* sink, const char* format, va_list args)
{
    if (sink == nullptr) {
        return;
    }
    char line[2048];
    std::vsnprintf(line, sizeof line, format, args);
    sink->Write(line);
}
