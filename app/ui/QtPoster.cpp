/*
 * Wraps each task in RunPostedTask and queues it on the context's thread; tasks are dropped once
 * the context is gone.
 */
#include "app/ui/QtPoster.h"

#include "app/PostedTask.h"

#include <QMetaObject>

void QtPoster::Post(std::function<void()> task)
{
    QObject* ctx = context_.data();
    if (ctx == nullptr) {
        return;
    }
    QMetaObject::invokeMethod(
        ctx, [task = std::move(task)] { RunPostedTask(task); }, Qt::QueuedConnection);
}
