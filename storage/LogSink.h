#pragma once

#include <memory>
#include <string>

class CDebugLog;

// Where the storage layer and the ID services write their debug log lines. The program hands
// its own debug log (DebugLogSink); tests hand one that keeps the lines. May be called from
// any thread (a service's receiving thread logs what it drops).
class ILogSink {
public:
    virtual ~ILogSink() = default;
    // One line, as it stands ("%" is not a format here).
    virtual void Write(const std::string& line) = 0;
};

// The program's debug log (debuglog.txt in the working folder).
class DebugLogSink final : public ILogSink {
public:
    explicit DebugLogSink(CDebugLog& log) : log_(log) {}
    void Write(const std::string& line) override;

private:
    CDebugLog& log_;
};

// Drops every line.
class NoLogSink final : public ILogSink {
public:
    void Write(const std::string&) override {}
};

// The "[<operation>:<number>] <text>" lines: `op` is the operation's fixed name
// ("CMyDataInfP2p::HandOutFromPool") and `line` its fixed number, both part of the line's
// identity that people and scripts search the logs for; keep them when code moves.
void LogAt(ILogSink& log, const char* op, int line, const char* format, ...) __attribute__((format(printf, 4, 5)));

// A line formatted printf-style, without an operation.
void LogLine(ILogSink& log, const char* format, ...) __attribute__((format(printf, 2, 3)));
