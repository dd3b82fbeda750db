// The worker that keeps network waits off the UI thread: order, answers on the UI thread,
// a job that throws, and the end with jobs still queued.
#include "app/WorkerThread.h"
#include "tests/support/ManualScheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// Drains the poster until `done` holds or 10 s have passed.
bool DrainUntil(QueuePoster& poster, const std::function<bool()>& done)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        poster.Drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(WorkerThread, JobsRunInOrderOffTheUiThreadAndAnswerOnIt)
{
    QueuePoster poster;
    WorkerThread worker(poster);
    const auto ui = std::this_thread::get_id();
    std::vector<int> ran;      // written by the jobs, one after the other
    std::vector<int> answered; // UI thread
    std::atomic<bool> offUi{true};
    for (int i = 0; i < 20; ++i) {
        worker.Submit(
            [&, i] {
                offUi = offUi && std::this_thread::get_id() != ui;
                ran.push_back(i);
                if (i == 7) {
                    throw std::runtime_error("job 7");
                }
            },
            [&, i] { answered.push_back(i); });
    }
    EXPECT_EQ(worker.Pending(), 20);
    ASSERT_TRUE(DrainUntil(poster, [&] { return answered.size() == 20; }));
    EXPECT_TRUE(offUi);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(ran[static_cast<size_t>(i)], i);
        EXPECT_EQ(answered[static_cast<size_t>(i)], i) << "a job that throws is answered too";
    }
    EXPECT_EQ(worker.Pending(), 0);
}

TEST(WorkerThread, TheEndWaitsForTheRunningJobAndDropsTheRest)
{
    QueuePoster poster;
    std::promise<void> started;
    std::promise<void> release;
    std::atomic<int> ran{0};
    int answered = 0;
    {
        WorkerThread worker(poster);
        worker.Submit(
            [&] {
                started.set_value();
                release.get_future().wait();
                ++ran;
            },
            [&] { ++answered; });
        worker.Submit([&] { ++ran; }, [&] { ++answered; });
        started.get_future().wait();
        std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            release.set_value();
        }).detach();
    }
    EXPECT_EQ(ran, 1) << "the running job ends, the queued one never starts";
    poster.Drain();
    EXPECT_EQ(answered, 0) << "no answer after the end";
}

} // namespace
