/*
 * Runs cloud jobs one at a time on a thread started by the first Submit. An epoch counter lets Run
 * throw away a finished job's delivery when a cancel came while the job ran.
 */
#include "cloud/CCloudWorker.h"

#include <utility>

CCloudWorker::~CCloudWorker()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        jobs_.clear();
        ++epoch_;
        cancel_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void CCloudWorker::Submit(Job job)
{
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return;
        }
        jobs_.push_back(std::move(job));
        if (!thread_.joinable()) {
            // The thread is checked and started under the lock, so two concurrent first Submits
            // cannot both start one.
            thread_ = std::thread([this] { Run(); });
        }
    }
    wake_.notify_one();
}

void CCloudWorker::CancelAll()
{
    std::lock_guard lock(mutex_);
    jobs_.clear();
    ++epoch_;
    cancel_ = true;
}

void CCloudWorker::Run()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (stopping_) {
            return;
        }
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        // The epoch is remembered before unlocking, so if CancelAll advances epoch_ during the
        // call, the result is not delivered. cancel_ is cleared only for the new job, so an
        // earlier cancel does not abort it.
        const uint64_t epoch = epoch_;
        cancel_ = false;
        lock.unlock();
        Deliver deliver;
        try {
            deliver = job(cancel_);
        } catch (const std::exception&) {
            // a job that fails this way delivers nothing; the next one still runs
        }
        job = nullptr;
        lock.lock();
        if (deliver && epoch == epoch_) {
            try {
                deliver();
            } catch (const std::exception&) {
            }
        }
    }
}
