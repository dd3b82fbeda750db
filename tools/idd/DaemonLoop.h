#pragma once

#include "app/Poster.h"

#include <deque>
#include <functional>
#include <mutex>

// The daemon's UI thread: runs posted tasks one at a time, in order, until SIGINT or SIGTERM.
// Construct it before any other thread starts: it blocks those signals for the whole process
// and receives them through a signalfd, so no thread is interrupted in the middle of a task.
class DaemonLoop : public IPoster {
public:
    DaemonLoop();
    ~DaemonLoop() override;
    DaemonLoop(const DaemonLoop&) = delete;
    DaemonLoop& operator=(const DaemonLoop&) = delete;

    void Post(std::function<void()> task) override;
    // Returns the signal that ended it, or -1 when it could not wait.
    int Run();
    // Drops tasks still queued (their services are going away).
    void Discard();

private:
    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
    int wakeFd_ = -1;
    int signalFd_ = -1;
};
