/*
 * Test support for the network SDK: a per-process loopback prefix, a recorder for the SDK's status
 * and auxiliary-response callbacks, shortened timings, a polling helper and a gtest fixture that
 * ties them together. The recorder keeps both lists under one mutex and signals a condition
 * variable after each append, so WaitFor, WaitEvent and WaitResponse block until their predicate
 * holds. NetSdkTest::SetUp installs FastTimings before TQ_NETSDK_IPC_Init and registers the
 * recorder last. TearDown cleans up and then clears both callbacks.
 */
#include "tests/camlib/NetSdkTestSupport.h"

#include <thread>
#include <unistd.h>

std::string TestNetPrefix()
{
    unsigned pid = static_cast<unsigned>(getpid());
    // The second octet runs 1..250 and the third 0..249; for example, pid 12345 gives
    // "127.96.49.".
    return "127." + std::to_string(1 + pid % 250) + "." + std::to_string((pid / 250) % 250) + ".";
}

void SdkRecorder::Register()
{
    // `this` is the user pointer that OnStatus and OnResponse cast back, so the recorder must stay
    // alive while it is registered.
    TQ_NETSDK_IPC_SetStatusEventCallBack(&SdkRecorder::OnStatus, this);
    TQ_NETSDK_IPC_SetAUXResponseCallBack(&SdkRecorder::OnResponse, this);
}

int SdkRecorder::OnStatus(int handle, int type, const char* data, void* user)
{
    auto* self = static_cast<SdkRecorder*>(user);
    {
        std::lock_guard lock(self->mutex_);
        // A null data pointer is stored as an empty string, so later readers never see null.
        self->events_.push_back({handle, type, data ? std::string(data) : std::string()});
    }
    // Notifying after the lock is released lets a woken waiter take mutex_ at once; WaitFor
    // rechecks its predicate on every wake.
    self->changed_.notify_all();
    return 0;
}

int SdkRecorder::OnResponse(int handle, unsigned int code, const char* text, void* user)
{
    auto* self = static_cast<SdkRecorder*>(user);
    {
        std::lock_guard lock(self->mutex_);
        self->responses_.push_back({handle, code, text ? std::string(text) : std::string()});
    }
    self->changed_.notify_all();
    return 0;
}

std::vector<SdkRecorder::Event> SdkRecorder::Events()
{
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<SdkRecorder::Response> SdkRecorder::Responses()
{
    std::lock_guard lock(mutex_);
    return responses_;
}

void SdkRecorder::Clear()
{
    std::lock_guard lock(mutex_);
    events_.clear();
    responses_.clear();
}

bool SdkRecorder::WaitFor(const std::function<bool(const std::vector<Event>&, const std::vector<Response>&)>& pred,
                          std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    // The predicate is checked under the lock before any waiting and again after each wake, so a
    // condition that already holds returns true at once. The result is the predicate's last value.
    return changed_.wait_for(lock, timeout, [&] { return pred(events_, responses_); });
}

bool SdkRecorder::WaitEvent(int handle, int type, int count, std::chrono::milliseconds timeout)
{
    return WaitFor(
        [&](const std::vector<Event>& events, const std::vector<Response>&) {
            int n = 0;
            for (const auto& e : events)
                n += e.handle == handle && e.type == type;
            return n >= count;
        },
        timeout);
}

int SdkRecorder::CountEvents(int handle, int type)
{
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& e : events_)
        n += e.handle == handle && e.type == type;
    return n;
}

bool SdkRecorder::WaitResponse(int handle, unsigned int command, Response& out, std::chrono::milliseconds timeout)
{
    return WaitFor(
        [&](const std::vector<Event>&, const std::vector<Response>& responses) {
            for (const auto& r : responses) {
                // Only the low 24 bits of code are compared with command; the earliest matching
                // response wins.
                if (r.handle == handle && (r.code & 0xFFFFFF) == command) {
                    out = r;
                    return true;
                }
            }
            return false;
        },
        timeout);
}

NetSdkTimings FastTimings()
{
    NetSdkTimings t;
    t.keepAliveMs = 100;
    t.linkTimeoutMs = 600;
    t.connectTimeoutMs = 500;
    t.loginTimeoutMs = 600;
    t.reconnectMs = 100;
    t.searchExpiryMs = 1000;
    t.modifyTimeoutMs = 1000;
    return t;
}

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout)
{
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last check after the deadline counts a condition that became true during the final
    // sleep.
    return cond();
}

void NetSdkTest::SetUp()
{
    SetNetSdkTimings(FastTimings());
    ASSERT_EQ(TQ_NETSDK_IPC_Init(), 0);
    ASSERT_EQ(TQ_NETSDK_IPC_LoadVendorId(), 0);
    TQ_NETSDK_IPC_SetAutoReconnect(0, 1);
    rec_.Register();
}

void NetSdkTest::TearDown()
{
    TQ_NETSDK_IPC_Cleanup();
    // rec_ is destroyed with the fixture, so its pointer is taken out of the library here.
    TQ_NETSDK_IPC_SetStatusEventCallBack(nullptr, nullptr);
    TQ_NETSDK_IPC_SetAUXResponseCallBack(nullptr, nullptr);
}
