#pragma once

#include "camlib/netsdk/NetSdkTimings.h"
#include "sdk/TqNetSdk.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// "127.x.y." unique to this process, so test programs running side by side never share a
// loopback address.
std::string TestNetPrefix();

// Records what the library's callbacks deliver.
class SdkRecorder {
public:
    struct Event {
        int handle;
        int type;
        std::string data;
    };
    struct Response {
        int handle;
        unsigned int code;
        std::string text;
    };

    void Register();

    std::vector<Event> Events();
    std::vector<Response> Responses();
    // Waits until pred holds over the recorded items (true) or the time is up (false).
    bool WaitFor(const std::function<bool(const std::vector<Event>&, const std::vector<Response>&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5));
    bool WaitEvent(int handle, int type, int count = 1, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The first response to the command for the handle, waited for.
    bool WaitResponse(int handle, unsigned int command, Response& out,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5));
    int CountEvents(int handle, int type);
    void Clear();

private:
    static int OnStatus(int handle, int type, const char* data, void* user);
    static int OnResponse(int handle, unsigned int code, const char* text, void* user);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
    std::vector<Response> responses_;
};

// Short timings so that losses and reconnections show within a test's second.
NetSdkTimings FastTimings();

// Polls cond every 10 ms until it holds or the time is up.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The library initialised with fast timings and callbacks into a recorder; cleaned up after.
class NetSdkTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    SdkRecorder rec_;
    std::string net_ = TestNetPrefix();
};
