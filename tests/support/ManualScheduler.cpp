/*
 * Test doubles for the application's scheduler, poster and prompt. ManualScheduler keeps one timer
 * per id, each with an absolute due time on a clock that only Advance moves. QueuePoster queues
 * tasks under a mutex and runs them on whichever thread calls Drain. ScriptedPrompt records each
 * prompt and takes its yes/no answers from a queue.
 */
#include "tests/support/ManualScheduler.h"

#include "app/PostedTask.h"

void ManualScheduler::SetTimer(unsigned id, unsigned ms, std::function<void()> fire)
{
    // Setting an id again replaces its entry. seq_ grows with every call, so timers due at the
    // same time fire in the order they were set. For example, at now 100 with ms 50 the timer is
    // due at 150.
    timers_[id] = Entry{now_ + ms, seq_++, std::move(fire)};
}

void ManualScheduler::KillTimer(unsigned id)
{
    timers_.erase(id);
}

bool ManualScheduler::IsPending(unsigned id) const
{
    return timers_.count(id) != 0;
}

int64_t ManualScheduler::DueIn(unsigned id) const
{
    auto it = timers_.find(id);
    return it == timers_.end() ? -1 : static_cast<int64_t>(it->second.due - now_);
}

void ManualScheduler::Advance(uint64_t ms)
{
    const uint64_t end = now_ + ms;
    for (;;) {
        auto next = timers_.end();
        // Each pass rescans for the earliest timer due no later than end, with ties broken by seq,
        // so timers that handlers set inside the window also fire. For example, from now 0,
        // Advance(100) with a timer due at 30 that sets itself again for 50 fires it at 30 and 80,
        // and leaves it due at 130.
        for (auto it = timers_.begin(); it != timers_.end(); ++it) {
            if (it->second.due <= end && (next == timers_.end() || it->second.due < next->second.due ||
                                          (it->second.due == next->second.due && it->second.seq < next->second.seq))) {
                next = it;
            }
        }
        if (next == timers_.end()) {
            break;
        }
        // The clock moves to the firing time first, so a SetTimer inside the handler counts from
        // that time.
        now_ = next->second.due;
        // The handler is moved out before the erase, so it may set or kill its own id while
        // running.
        auto fire = std::move(next->second.fire);
        timers_.erase(next); // one-shot: the handler sets it again when it wants more
        fire();
    }
    now_ = end;
}

void QueuePoster::Post(std::function<void()> task)
{
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
}

size_t QueuePoster::Drain()
{
    size_t ran = 0;
    for (;;) {
        std::function<void()> task;
        {
            // The lock is held only to pop a task, so a running task can Post without deadlocking;
            // those new tasks run in the same Drain.
            std::lock_guard lock(mutex_);
            if (tasks_.empty()) {
                return ran;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        RunPostedTask(task);
        ++ran;
    }
}

size_t QueuePoster::Pending() const
{
    std::lock_guard lock(mutex_);
    return tasks_.size();
}

void ScriptedPrompt::Message(const std::string& caption, const std::string& text, Icon icon)
{
    shown.push_back({caption, text, icon});
}

bool ScriptedPrompt::AskYesNo(const std::string& caption, const std::string& text)
{
    shown.push_back({caption, text, Icon::Question});
    // Once the script is used up, every question is answered yes.
    if (answers.empty()) {
        return true;
    }
    bool a = answers.front();
    answers.pop_front();
    return a;
}
