#pragma once

#include <cstdarg>
#include <memory>
#include <string>
#include <thread>

// debuglog.txt in the working folder. Callers on any thread format their line and queue it;
// one writer thread appends queued lines in order, opening and closing the file per line so
// other programs can read it at any time, and rotates the file once it is above 1 MiB.
class CDebugLog {
public:
    static constexpr size_t kMaxText = 102399;     // message and whole line are cut here
    static constexpr long kRotateAbove = 0x100000; // exactly 1 MiB does not rotate
    static constexpr int kStopWaitMs = 5000;

    CDebugLog();
    ~CDebugLog();
    CDebugLog(const CDebugLog&) = delete;
    CDebugLog& operator=(const CDebugLog&) = delete;

    // Fixes the path (<workingFolder>/debuglog.txt) and starts the writer. Returns 0.
    int Start(const std::string& workingFolder);
    // Every message after this begins with "<tag>: ", so that the lines of a tool sharing the
    // station's file say whose they are. Set before the first line and before other threads log.
    void SetTag(const std::string& tag) { tag_ = tag.empty() ? std::string() : tag + ": "; }
    // Writes every line queued so far, then ends the writer (waits at most 5000 ms).
    void Stop();

    int WriteLog(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int WriteLogV(const char* format, va_list args);
    // Logs the text as it stands ("%" is not a format here).
    int WriteLogText(const std::string& text);

    std::string Path() const;
    bool IsRunning() const;

    // The line as written: "<time> [<thread id>]: <text>\r\n", cut to kMaxText bytes in all.
    static std::string FormatLine(const std::string& stamp, unsigned threadId, const std::string& text);
    // "debuglog.txt" -> "debuglog.txt_bk<yyyy-mm-ddhhmmss>.txt"
    static std::string RotatedName(const std::string& path, const std::string& rotationStamp);

private:
    struct Shared;
    static void WriterMain(std::shared_ptr<Shared> shared);
    void Enqueue(std::string&& line);

    std::shared_ptr<Shared> shared_;
    std::thread writer_;
    std::string tag_;
};
