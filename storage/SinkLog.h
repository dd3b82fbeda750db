#pragma once

#include <cstdarg>

// Formats one progress or error line printf-style into at most 2047 characters and hands it to
// the sink; without a sink the line is dropped.
void SinkLogV(void (*sink)(const char* text), const char* format, va_list args);
