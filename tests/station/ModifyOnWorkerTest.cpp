// The address change without a wait for a camera library that has only the waiting one: it
// runs on a thread of its own, one change after the other, and is asked for as the library's
// asynchronous pair is.
#include "station/ModifyOnWorker.h"

#include "sdk/TqNetSdk.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

// A waiting change the test lets go one at a time; it answers what the record's address says.
class HeldChanges {
public:
    // Change records that a call began, its thread and its index, and wakes WaitStarted. It then
    // blocks until a Release has been banked and consumes one. The address "accept" returns 0,
    // "one" returns 1, and anything else returns TQ_MODIFY_NO_ANSWER.
    int Change(int index, const IpcInfo& info)
    {
        std::unique_lock<std::mutex> lk(m_);
        ++started_;
        onCaller_ = std::this_thread::get_id();
        seenIndex_ = index;
        cv_.notify_all();
        // Releases are counted rather than signalled, so a Release made before the change reaches
        // this wait still lets it through.
        cv_.wait(lk, [&] { return released_ > 0; });
        --released_;
        if (std::strcmp(info.ipAddr, "accept") == 0) {
            return 0;
        }
        return std::strcmp(info.ipAddr, "one") == 0 ? 1 : TQ_MODIFY_NO_ANSWER;
    }
    void Release()
    {
        std::lock_guard<std::mutex> lk(m_);
        ++released_;
        cv_.notify_all();
    }
    // WaitStarted returns false if fewer than n changes have begun within ms milliseconds.
    bool WaitStarted(int n, int ms = 5000)
    {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return started_ >= n; });
    }
    std::thread::id onCaller_;
    int seenIndex_ = -1;

private:
    std::mutex m_;
    std::condition_variable cv_;
    int started_ = 0;
    int released_ = 0;
};

// Record builds a zeroed record whose address field holds the given text, truncated to fit and
// always terminated.
IpcInfo Record(const char* address)
{
    IpcInfo info{};
    std::snprintf(info.ipAddr, sizeof info.ipAddr, "%s", address);
    return info;
}

// WaitResult polls up to 500 times, 10 ms apart, so about 5 s. It returns the first settled
// result, or TQ_MODIFY_WAITING if none arrives.
int WaitResult(ModifyOnWorker& worker, int request)
{
    for (int i = 0; i < 500; ++i) {
        const int r = worker.Result(request);
        if (r != TQ_MODIFY_WAITING) {
            return r;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return TQ_MODIFY_WAITING;
}

TEST(ModifyOnWorker, ChangesRunOneAfterTheOtherOffTheCallersThreadAndEachResultIsHandedOutOnce)
{
    HeldChanges held;
    ModifyOnWorker worker([&](int index, const IpcInfo& info, const std::string&, const std::string&) {
        return held.Change(index, info);
    });
    // Each Start returns a larger request number than the one before. The third passes null user
    // and password, which the worker must accept.
    const int first = worker.Start(7, Record("accept"), "admin", "pw");
    const int second = worker.Start(8, Record("refuse"), "admin", "pw");
    const int third = worker.Start(9, Record("one"), nullptr, nullptr);
    EXPECT_GT(first, 0);
    EXPECT_GT(second, first);
    EXPECT_GT(third, second);
    ASSERT_TRUE(held.WaitStarted(1));
    EXPECT_NE(held.onCaller_, std::this_thread::get_id()) << "never on the caller's (the window's) thread";
    EXPECT_EQ(held.seenIndex_, 7);
    // Only the first change has started, and it is held, so neither it nor the queued second has a
    // result yet.
    EXPECT_EQ(worker.Result(first), TQ_MODIFY_WAITING);
    EXPECT_EQ(worker.Result(second), TQ_MODIFY_WAITING) << "queued behind the first";
    held.Release();
    EXPECT_EQ(WaitResult(worker, first), TQ_MODIFY_ACCEPTED);
    // Reading a result removes it, so a second read of the same request reports unknown, just as a
    // number never issued does.
    EXPECT_EQ(worker.Result(first), TQ_MODIFY_UNKNOWN) << "a result is handed out once";
    held.Release();
    EXPECT_EQ(WaitResult(worker, second), TQ_MODIFY_NO_ANSWER);
    held.Release();
    EXPECT_EQ(WaitResult(worker, third), TQ_MODIFY_REFUSED) << "a library's 1 is no endless wait";
    EXPECT_EQ(worker.Result(12345), TQ_MODIFY_UNKNOWN);
}

TEST(ModifyOnWorker, ClosingDropsQueuedChangesAndWaitsForTheRunningOne)
{
    HeldChanges held;
    std::thread releaser;
    {
        ModifyOnWorker worker([&](int index, const IpcInfo& info, const std::string&, const std::string&) {
            return held.Change(index, info);
        });
        for (int i = 0; i < 5; ++i) {
            worker.Start(i, Record("accept"), "u", "p");
        }
        ASSERT_TRUE(held.WaitStarted(1));
        // The running change is released 50 ms after the worker's scope ends. The destructor
        // therefore has to wait for it, or it would return while the call is still blocked.
        releaser = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            held.Release();
        });
    }
    // The releaser is joined before checking, so a dropped queue shows as no second start within
    // 300 ms.
    releaser.join();
    EXPECT_FALSE(held.WaitStarted(2, 300)) << "the queued changes were dropped";
}

} // namespace
