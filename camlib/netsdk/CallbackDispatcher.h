#pragma once

#include "sdk/TqNetSdk.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

// Delivers status events and responses to the station's callbacks on a thread of its own, so
// a slow callback never stalls the network. The queue is bounded: a camera that floods events
// costs dropped events, never unbounded memory.
class CallbackDispatcher {
public:
    // isLive tells whether a login handle still exists; items of a handle logged out meanwhile
    // are dropped. Events of handle 0 are the library's own and always delivered.
    CallbackDispatcher(size_t maxQueued, std::function<bool(int)> isLive);
    ~CallbackDispatcher();
    CallbackDispatcher(const CallbackDispatcher&) = delete;
    CallbackDispatcher& operator=(const CallbackDispatcher&) = delete;

    void SetStatusCallBack(TQ_NETSDK_StatusEventCallBack callBack, void* user);
    void SetResponseCallBack(TQ_NETSDK_AUXResponseCallBack callBack, void* user);

    void PostEvent(int handle, int eventType, std::string data);
    void PostResponse(int handle, unsigned int code, std::string text);

    // Ends the thread; items still queued are dropped.
    void Stop();
    size_t Dropped() const;

private:
    struct Item {
        bool isEvent;
        int handle;
        unsigned int code;
        std::string data;
    };

    void Push(Item item);
    void Run();

    const size_t maxQueued_;
    std::function<bool(int)> isLive_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Item> queue_;
    bool stopping_ = false;
    size_t dropped_ = 0;
    TQ_NETSDK_StatusEventCallBack statusCallBack_ = nullptr;
    void* statusUser_ = nullptr;
    TQ_NETSDK_AUXResponseCallBack responseCallBack_ = nullptr;
    void* responseUser_ = nullptr;
    std::thread thread_;
};
