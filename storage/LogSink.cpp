/*
 * Formats printf-style arguments into one finished line through FormatTextV and hands it to an
 * ILogSink. LogAt prefixes "[op:line] ", and DebugLogSink forwards lines to CDebugLog.
 */
#include "storage/LogSink.h"

#include "app/DebugLog.h"
#include "storage/FormatText.h"

#include <cstdarg>

void DebugLogSink::Write(const std::string& line)
{
    log_.WriteLogText(line);
}

void LogAt(ILogSink& log, const char* op, int line, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = "[" + std::string(op) + ":" + std::to_string(line) + "] " + FormatTextV(format, args);
    va_end(args);
    log.Write(text);
}

void LogLine(ILogSink& log, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = FormatTextV(format, args);
    va_end(args);
    log.Write(text);
}
