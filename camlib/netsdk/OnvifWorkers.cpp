/*
 * Runs queued jobs on a small pool of threads that start with the first Post, and hands every job
 * the same eventfd as its cancel descriptor. Stop sets the stop flag, drops the waiting jobs,
 * writes to the eventfd so it turns readable and stays so (nothing reads it back), then joins.
 * Afterwards Post refuses, so the pool never restarts.
 */
#include "camlib/netsdk/OnvifWorkers.h"

#include <sys/eventfd.h>
#include <unistd.h>

OnvifWorkers::OnvifWorkers(int threads) : cancelFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), threadCount_(threads) {}

OnvifWorkers::~OnvifWorkers()
{
    // Joining first means no job still holds the descriptor when it is closed.
    Stop();
    if (cancelFd_ >= 0)
        ::close(cancelFd_);
}

bool OnvifWorkers::Post(std::function<void(int)> job)
{
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || jobs_.size() >= kMaxQueued)
            return false;
        // Threads start with the first job: a library that never meets an ONVIF camera has none.
        if (threads_.empty()) {
            for (int i = 0; i < threadCount_; ++i)
                threads_.emplace_back([this] { Run(); });
        }
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
    return true;
}

void OnvifWorkers::Stop()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        jobs_.clear();
        threads.swap(threads_);
    }
    wake_.notify_all();
    if (cancelFd_ >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(cancelFd_, &one, sizeof one);
    }
    for (auto& t : threads)
        t.join();
}

void OnvifWorkers::Run()
{
    for (;;) {
        std::function<void(int)> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (stopping_)
                return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job(cancelFd_);
    }
}
