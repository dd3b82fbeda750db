#include "app/DebugLog.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

struct CDebugLog::Shared {
    std::mutex queueMutex;
    std::condition_variable wake;
    bool signalled = false; // the auto-reset wake-up event, guarded by queueMutex
    std::deque<std::string> queue;
    std::atomic<int> running{0};
    std::atomic<bool> stopped{false};   // stopped after a start: new lines are dropped
    std::atomic<bool> abandoned{false}; // the stop gave up waiting: the writer touches nothing more

    std::mutex fileLock;
    std::string path;

    std::mutex endMutex;
    std::condition_variable endCv;
    bool ended = false;
};

namespace {

unsigned CurrentThreadId()
{
    thread_local unsigned id = static_cast<unsigned>(syscall(SYS_gettid));
    return id;
}

std::tm LocalNow()
{
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

std::string LineStamp(const std::tm& tm)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::string RotationStamp(const std::tm& tm)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

bool WriteAll(int fd, const std::string& data)
{
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

int OpenForAppend(const std::string& path)
{
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

} // namespace

CDebugLog::CDebugLog() : shared_(std::make_shared<Shared>()) {}

CDebugLog::~CDebugLog()
{
    Stop();
}

std::string CDebugLog::FormatLine(const std::string& stamp, unsigned threadId, const std::string& text)
{
    char head[64];
    int headLen = std::snprintf(head, sizeof head, "%s [%08X]: ", stamp.c_str(), threadId);
    std::string line;
    size_t room = kMaxText - 2; // a cut line still ends with CR LF, so the next line starts clean
    size_t textLen = text.size();
    if (static_cast<size_t>(headLen) + textLen > room) {
        textLen = room > static_cast<size_t>(headLen) ? room - static_cast<size_t>(headLen) : 0;
    }
    line.reserve(static_cast<size_t>(headLen) + textLen + 2);
    line.append(head, static_cast<size_t>(headLen));
    line.append(text, 0, textLen);
    line += "\r\n";
    return line;
}

std::string CDebugLog::RotatedName(const std::string& path, const std::string& rotationStamp)
{
    std::string name = path + "_bk" + rotationStamp + ".txt";
    if (name.size() > 511) {
        name.resize(511);
    }
    return name;
}

int CDebugLog::WriteLog(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    WriteLogV(format, args);
    va_end(args);
    return 0;
}

int CDebugLog::WriteLogV(const char* format, va_list args)
{
    if (format == nullptr) {
        return 0;
    }
    char small[512];
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    std::string text = tag_;
    if (n < 0) {
        return 0;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        text.append(small, static_cast<size_t>(n));
    } else {
        size_t len = std::min(static_cast<size_t>(n), kMaxText);
        std::string message(len + 1, '\0');
        std::vsnprintf(message.data(), len + 1, format, args);
        message.resize(len);
        text += message;
    }
    Enqueue(FormatLine(LineStamp(LocalNow()), CurrentThreadId(), text));
    return 0;
}

int CDebugLog::WriteLogText(const std::string& text)
{
    Enqueue(FormatLine(LineStamp(LocalNow()), CurrentThreadId(),
                       tag_ + (text.size() > kMaxText ? text.substr(0, kMaxText) : text)));
    return 0;
}

void CDebugLog::Enqueue(std::string&& line)
{
    Shared& s = *shared_;
    if (s.stopped.load(std::memory_order_relaxed)) {
        return; // nobody would ever write it
    }
    {
        std::lock_guard lock(s.queueMutex);
        s.queue.push_back(std::move(line));
        s.signalled = true;
    }
    s.wake.notify_one();
}

int CDebugLog::Start(const std::string& workingFolder)
{
    if (writer_.joinable()) {
        return 0;
    }
    if (shared_->stopped) {
        // Started again after a stop: fresh state, the old one may still belong to a writer
        // that was left behind.
        shared_ = std::make_shared<Shared>();
    }
    Shared& s = *shared_;
    {
        std::lock_guard lock(s.fileLock);
        s.path = workingFolder + "/debuglog.txt";
    }
    s.running = 1;
    try {
        writer_ = std::thread(&CDebugLog::WriterMain, shared_);
    } catch (...) {
        s.running = 0; // lines keep queueing in memory; nothing is written
    }
    return 0;
}

void CDebugLog::Stop()
{
    Shared& s = *shared_;
    s.running = 0;
    {
        std::lock_guard lock(s.queueMutex);
        s.signalled = true;
    }
    s.wake.notify_one();
    if (!writer_.joinable()) {
        return;
    }
    bool ended;
    {
        std::unique_lock lock(s.endMutex);
        ended = s.endCv.wait_for(lock, std::chrono::milliseconds(kStopWaitMs), [&] { return s.ended; });
    }
    if (ended) {
        writer_.join();
    } else {
        // The writer is stuck in the file system; it keeps its own reference to the shared
        // state and will not touch the file again once it returns.
        s.abandoned = true;
        writer_.detach();
    }
    s.stopped = true;
}

std::string CDebugLog::Path() const
{
    std::lock_guard lock(shared_->fileLock);
    return shared_->path;
}

bool CDebugLog::IsRunning() const
{
    return shared_->running != 0;
}

namespace {

// Renames the full file to its rotated name. A second rotation within the same second must
// not replace the first one's file, so a taken name gets "_<n>" before ".txt".
bool RotateAway(const std::string& path)
{
    const std::string base = CDebugLog::RotatedName(path, RotationStamp(LocalNow()));
    for (int n = 0; n < 100; ++n) {
        std::string target = base;
        if (n > 0 && target.size() > 4) {
            target.insert(target.size() - 4, "_" + std::to_string(n));
        }
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}

void AppendLine(const std::string& path, const std::string& line)
{
    int fd = OpenForAppend(path);
    if (fd < 0) {
        return; // folder missing or not writable: the line is lost, the next one tries again
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > CDebugLog::kRotateAbove) {
        if (RotateAway(path)) {
            ::close(fd);
            fd = OpenForAppend(path);
            if (fd < 0) {
                return;
            }
        }
        // A failed rename keeps the line in the current file; the next line tries again.
    }
    WriteAll(fd, line);
    ::close(fd);
}

} // namespace

void CDebugLog::WriterMain(std::shared_ptr<Shared> shared)
{
    Shared& s = *shared;
    auto drain = [&s] {
        for (;;) {
            std::string line;
            {
                std::lock_guard lock(s.queueMutex);
                if (s.queue.empty()) {
                    return;
                }
                line = std::move(s.queue.front());
                s.queue.pop_front();
            }
            if (s.abandoned) {
                return;
            }
            std::lock_guard fileLock(s.fileLock);
            AppendLine(s.path, line);
        }
    };
    do {
        {
            std::unique_lock lock(s.queueMutex);
            s.wake.wait_for(lock, std::chrono::milliseconds(1000), [&s] { return s.signalled; });
            s.signalled = false;
        }
        drain();
    } while (s.running != 0);
    // Lines queued between the last drain and the stop are still written.
    drain();
    {
        std::lock_guard lock(s.endMutex);
        s.ended = true;
    }
    s.endCv.notify_all();
}
