/*
 * Queues address changes and runs them one at a time on a single worker thread, keeping each
 * result under a request number. Start adds a job under the mutex and wakes the worker. Run takes
 * the front job and calls the change with the lock released, then stores the result under the
 * lock. Result hands out a finished result once by erasing it, and leaves a waiting entry in
 * place.
 */
#include "station/ModifyOnWorker.h"

#include "sdk/TqNetSdk.h"

ModifyOnWorker::ModifyOnWorker(Change change) : change_(std::move(change)), thread_([this] { Run(); }) {}

ModifyOnWorker::~ModifyOnWorker()
{
    {
        std::lock_guard<std::mutex> lk(mutex_);
        stop_ = true;
        jobs_.clear();
    }
    wake_.notify_all();
    thread_.join();
}

int ModifyOnWorker::Start(int index, const IpcInfo& info, const char* user, const char* password)
{
    std::lock_guard<std::mutex> lk(mutex_);
    // Request numbers start at 1 and rise by one with each call.
    const int request = ++next_;
    jobs_.push_back(Job{request, index, info, user != nullptr ? user : "", password != nullptr ? password : ""});
    results_[request] = TQ_MODIFY_WAITING;
    // The oldest unread results go first, as the library forgets them.
    while (results_.size() > kKeptResults) {
        auto oldest = results_.begin();
        // Trimming stops at the oldest entry that is still waiting, so a pending request is never
        // dropped, and the map may then hold more than kKeptResults entries.
        if (oldest->second == TQ_MODIFY_WAITING) {
            break;
        }
        results_.erase(oldest);
    }
    wake_.notify_one();
    return request;
}

int ModifyOnWorker::Result(int request)
{
    std::lock_guard<std::mutex> lk(mutex_);
    auto it = results_.find(request);
    if (it == results_.end()) {
        return TQ_MODIFY_UNKNOWN;
    }
    const int result = it->second;
    if (result != TQ_MODIFY_WAITING) {
        results_.erase(it);
    }
    return result;
}

void ModifyOnWorker::Run()
{
    std::unique_lock<std::mutex> lk(mutex_);
    for (;;) {
        wake_.wait(lk, [&] { return stop_ || !jobs_.empty(); });
        if (stop_) {
            return;
        }
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        // The lock is released for the length of the blocking change, so Start and Result answer
        // at once while it runs.
        lk.unlock();
        int result = change_(job.index, job.info, job.user, job.password);
        // A library's own codes beyond ours are a refusal, never "still waiting".
        if (result == TQ_MODIFY_WAITING) {
            result = TQ_MODIFY_REFUSED;
        }
        lk.lock();
        auto it = results_.find(job.request);
        if (it != results_.end()) {
            it->second = result;
        }
    }
}
