#pragma once

#include "app/Poster.h"

#include <QObject>
#include <QPointer>

// Posts tasks to the thread of a context object (the UI thread) as queued calls. Tasks posted
// after the context is gone are dropped.
class QtPoster : public IPoster {
public:
    explicit QtPoster(QObject* context) : context_(context) {}
    void Post(std::function<void()> task) override;

private:
    QPointer<QObject> context_;
};
