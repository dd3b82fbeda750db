#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class IPoster;

// Work that may wait on the network (the shared pool), kept off the UI thread: jobs run one at
// a time, in the order submitted, on a thread of their own, and each job's answer then runs on
// the UI thread through the poster. An exception that escapes a job ends only that job (as a
// posted task's does); its answer still runs. The thread starts with the first job.
class WorkerThread {
public:
    explicit WorkerThread(IPoster& poster);
    // On the UI thread: waits for the job that runs (it is not cut in the middle), drops those
    // still queued; no answer runs afterwards.
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // job: on the worker; answer (may be empty): on the UI thread after it.
    void Submit(std::function<void()> job, std::function<void()> answer);
    // Jobs submitted whose answer has not run yet (UI thread).
    int Pending() const { return pending_; }

private:
    void Run();

    IPoster& poster_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true); // UI thread only
    int pending_ = 0;                                            // UI thread only
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::pair<std::function<void()>, std::function<void()>>> queue_;
    bool stop_ = false;
    std::thread thread_;
};
