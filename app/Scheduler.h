#pragma once

#include <functional>

// One-shot timers with fixed ids, as the station uses them: setting an id that is pending
// replaces it; a handler that wants to run again sets its id again. Callbacks run on the UI
// thread. Qt implements it with QTimer, tests with a manual clock.
class IScheduler {
public:
    virtual ~IScheduler() = default;
    virtual void SetTimer(unsigned id, unsigned ms, std::function<void()> fire) = 0;
    virtual void KillTimer(unsigned id) = 0;
    virtual bool IsPending(unsigned id) const = 0;
};
