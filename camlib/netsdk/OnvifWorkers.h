#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// A few threads for the search's blocking ONVIF calls (reading a found camera's facts, address
// changes), so the network thread never waits on HTTP. Each job gets a descriptor that becomes
// readable when the pool stops: its calls end at once.
class OnvifWorkers {
public:
    explicit OnvifWorkers(int threads = 4);
    ~OnvifWorkers();
    OnvifWorkers(const OnvifWorkers&) = delete;
    OnvifWorkers& operator=(const OnvifWorkers&) = delete;

    // False when stopped or too many jobs wait.
    bool Post(std::function<void(int cancelFd)> job);
    // Cancels the running jobs, drops the waiting ones and joins the threads.
    void Stop();

    static constexpr size_t kMaxQueued = 1024;

private:
    void Run();

    int cancelFd_ = -1;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void(int)>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
    int threadCount_;
};
