/*
 * Status events and auxiliary responses are delivered to the registered C callbacks on one thread
 * started in the constructor, not on the posting thread. Posts append to a bounded queue under
 * mutex_ and count drops when it is full. Run takes an item and the current callbacks under the
 * lock, then calls them unlocked, skipping items whose handle isLive_ rejects. Stop clears the
 * queue, so undelivered items are discarded.
 */
#include "camlib/netsdk/CallbackDispatcher.h"

CallbackDispatcher::CallbackDispatcher(size_t maxQueued, std::function<bool(int)> isLive)
    : maxQueued_(maxQueued), isLive_(std::move(isLive)), thread_([this] { Run(); })
{
}

CallbackDispatcher::~CallbackDispatcher()
{
    Stop();
}

void CallbackDispatcher::SetStatusCallBack(TQ_NETSDK_StatusEventCallBack callBack, void* user)
{
    std::lock_guard lock(mutex_);
    statusCallBack_ = callBack;
    statusUser_ = user;
}

void CallbackDispatcher::SetResponseCallBack(TQ_NETSDK_AUXResponseCallBack callBack, void* user)
{
    std::lock_guard lock(mutex_);
    responseCallBack_ = callBack;
    responseUser_ = user;
}

void CallbackDispatcher::PostEvent(int handle, int eventType, std::string data)
{
    Push(Item{true, handle, static_cast<unsigned int>(eventType), std::move(data)});
}

void CallbackDispatcher::PostResponse(int handle, unsigned int code, std::string text)
{
    Push(Item{false, handle, code, std::move(text)});
}

void CallbackDispatcher::Push(Item item)
{
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return;
        // When maxQueued_ items are waiting, the new item is the one discarded. With maxQueued 0,
        // every post is dropped.
        if (queue_.size() >= maxQueued_) {
            ++dropped_;
            return;
        }
        queue_.push_back(std::move(item));
    }
    wake_.notify_one();
}

void CallbackDispatcher::Stop()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    wake_.notify_all();
    // Stop called from a callback on the dispatcher thread skips the join, which would otherwise
    // wait on itself.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

size_t CallbackDispatcher::Dropped() const
{
    std::lock_guard lock(mutex_);
    return dropped_;
}

void CallbackDispatcher::Run()
{
    for (;;) {
        Item item;
        TQ_NETSDK_StatusEventCallBack statusCallBack;
        TQ_NETSDK_AUXResponseCallBack responseCallBack;
        void* statusUser;
        void* responseUser;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_)
                return;
            item = std::move(queue_.front());
            queue_.pop_front();
            // Copying the callback with its user pointer under the lock keeps each pair consistent
            // against a concurrent Set call.
            statusCallBack = statusCallBack_;
            statusUser = statusUser_;
            responseCallBack = responseCallBack_;
            responseUser = responseUser_;
        }
        // Handle 0 is the library's own (an address change's result), never a login's.
        if (item.handle != 0 && !isLive_(item.handle))
            continue;
        if (item.isEvent) {
            if (statusCallBack)
                statusCallBack(item.handle, static_cast<int>(item.code), item.data.c_str(), statusUser);
        } else if (responseCallBack) {
            responseCallBack(item.handle, item.code, item.data.c_str(), responseUser);
        }
    }
}
