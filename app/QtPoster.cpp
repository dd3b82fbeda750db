/*
 * Queues each task on the context object's thread; with no object, the task is dropped unrun.
 */
#include "app/QtPoster.h"

#include <QMetaObject>

void QtPoster::Post(std::function<void()> task)
{
    QObject* ctx = context_.data();
    if (ctx == nullptr) {
        return;
    }
    QMetaObject::invokeMethod(ctx, std::move(task), Qt::QueuedConnection);
}
