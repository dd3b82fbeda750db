/*
 * Each id gets one lazily created single-shot QTimer, owned by the map and reused on rearming.
 * SetTimer stops the timer and drops its earlier connection before connecting the new callback, so
 * only the latest callback fires, at most once.
 */
#include "app/ui/QtScheduler.h"

QtScheduler::~QtScheduler() = default;

void QtScheduler::SetTimer(unsigned id, unsigned ms, std::function<void()> fire)
{
    auto& timer = timers_[id];
    if (!timer) {
        timer = std::make_unique<QTimer>();
        timer->setSingleShot(true);
    }
    timer->stop();
    QObject::disconnect(timer.get(), &QTimer::timeout, nullptr, nullptr);
    QObject::connect(timer.get(), &QTimer::timeout, timer.get(), [fire = std::move(fire)] { fire(); });
    timer->start(static_cast<int>(ms));
}

void QtScheduler::KillTimer(unsigned id)
{
    if (auto it = timers_.find(id); it != timers_.end()) {
        it->second->stop();
    }
}

bool QtScheduler::IsPending(unsigned id) const
{
    auto it = timers_.find(id);
    return it != timers_.end() && it->second->isActive();
}
