#pragma once

#include <cstdarg>

class ILogSink;

// Formats one progress or error line printf-style into at most 2047 characters and hands it to
// the sink; without a sink the line is dropped.
void SinkLogV(ILogSink* sink, const char* format, va_list args);
