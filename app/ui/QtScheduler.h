/*
 * A scheduler keyed by caller-chosen ids. Its timers live on, and fire on, the thread that calls
 * SetTimer.
 */
#pragma once

#include "app/Scheduler.h"

#include <QObject>
#include <QTimer>
#include <map>
#include <memory>

// IScheduler on single-shot QTimers of the calling (UI) thread.
class QtScheduler : public IScheduler {
public:
    QtScheduler() = default;
    ~QtScheduler() override;
    void SetTimer(unsigned id, unsigned ms, std::function<void()> fire) override;
    void KillTimer(unsigned id) override;
    bool IsPending(unsigned id) const override;

private:
    std::map<unsigned, std::unique_ptr<QTimer>> timers_;
};
