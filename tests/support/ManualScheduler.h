#pragma once

#include "app/Poster.h"
#include "app/Prompt.h"
#include "app/Scheduler.h"

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// Timers on a manual clock: Advance(ms) fires, in time order, every timer that falls due,
// including timers set again by the handlers themselves.
class ManualScheduler : public IScheduler {
public:
    void SetTimer(unsigned id, unsigned ms, std::function<void()> fire) override;
    void KillTimer(unsigned id) override;
    bool IsPending(unsigned id) const override;

    void Advance(uint64_t ms);
    uint64_t Now() const { return now_; }
    // Due time of a pending timer, relative to now; -1 when not pending.
    int64_t DueIn(unsigned id) const;

private:
    struct Entry {
        uint64_t due;
        uint64_t seq;
        std::function<void()> fire;
    };
    std::map<unsigned, Entry> timers_;
    uint64_t now_ = 0;
    uint64_t seq_ = 0;
};

// Tasks posted from any thread wait until the test drains them on its own thread.
class QueuePoster : public IPoster {
public:
    void Post(std::function<void()> task) override;
    // Runs queued tasks (and those they post) until none is left; returns how many ran.
    size_t Drain();
    size_t Pending() const;

private:
    mutable std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
};

// Records every prompt and answers questions from a script (default "Yes").
class ScriptedPrompt : public IPrompt {
public:
    struct Shown {
        std::string caption;
        std::string text;
        Icon icon;
    };
    void Message(const std::string& caption, const std::string& text, Icon icon) override;
    bool AskYesNo(const std::string& caption, const std::string& text) override;

    std::vector<Shown> shown;
    std::deque<bool> answers;
};
