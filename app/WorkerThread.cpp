/*
 * Jobs go into a mutex-guarded deque that one lazily started thread drains in order. Each answer
 * is wrapped so that it lowers the UI-thread counter when it runs. The shared alive_ flag, cleared
 * by the destructor, makes wrappers that were already posted return without touching the object.
 */
#include "app/WorkerThread.h"

#include "app/PostedTask.h"
#include "app/Poster.h"

WorkerThread::WorkerThread(IPoster& poster) : poster_(poster) {}

WorkerThread::~WorkerThread()
{
    *alive_ = false;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        stop_ = true;
        queue_.clear();
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void WorkerThread::Submit(std::function<void()> job, std::function<void()> answer)
{
    ++pending_;
    // The wrapper captures its own copy of alive_, so it checks a flag that outlives the worker.
    // pending_ falls only when the answer really runs.
    auto done = [this, alive = alive_, answer = std::move(answer)] {
        if (!*alive) {
            return;
        }
        --pending_;
        if (answer) {
            answer();
        }
    };
    {
        std::lock_guard<std::mutex> lk(mutex_);
        queue_.emplace_back(std::move(job), std::move(done));
    }
    wake_.notify_one();
    if (!thread_.joinable()) {
        thread_ = std::thread(&WorkerThread::Run, this);
    }
}

void WorkerThread::Run()
{
    std::unique_lock<std::mutex> lk(mutex_);
    for (;;) {
        wake_.wait(lk, [this] { return stop_ || !queue_.empty(); });
        if (stop_) {
            return;
        }
        auto [job, answer] = std::move(queue_.front());
        queue_.pop_front();
        lk.unlock();
        RunPostedTask(job);
        // The answer holds no lock of ours: the poster may run it at once.
        poster_.Post(std::move(answer));
        lk.lock();
    }
}
