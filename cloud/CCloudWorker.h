#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// The cloud's one worker thread: calls run one at a time, in the order they were handed in, so
// that no caller waits on the network. The thread starts with the first job.
class CCloudWorker {
public:
    // Run by the worker once the job's call has returned; the worker holds its lock meanwhile,
    // so it must be short (handing a result to a poster).
    using Deliver = std::function<void()>;
    // The call itself. It gives up when cancel is set (an aborted transfer) and returns what is
    // to be delivered, or an empty function.
    using Job = std::function<Deliver(const std::atomic<bool>& cancel)>;

    CCloudWorker() = default;
    // Cancels as CancelAll does and waits for the thread; a call under way ends within about a
    // second (libcurl's progress callback), not at the transport's time-out.
    ~CCloudWorker();
    CCloudWorker(const CCloudWorker&) = delete;
    CCloudWorker& operator=(const CCloudWorker&) = delete;

    void Submit(Job job);
    // Drops the jobs not begun and tells the one under way to give up. Nothing is delivered
    // after this returns for a job handed in before it.
    void CancelAll();

private:
    void Run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    bool stopping_ = false;
    uint64_t epoch_ = 0; // advanced by every cancel
    std::atomic<bool> cancel_{false};
    std::thread thread_;
};
