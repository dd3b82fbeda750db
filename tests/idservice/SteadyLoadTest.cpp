// idapply's steady mode against the P2P service: requests go out on time while the service's
// UI thread is held up, so the hold-up shows in the answer times (or as lost answers) instead
// of slowing the load down with it.
#include "tools/idapply/SteadyLoad.h"
#include "idservice/CP2pIdService.h"
#include "tests/idservice/ServiceFixture.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class SteadyLoadTest : public ServiceFixture {};

TEST_F(SteadyLoadTest, AHeldUpServiceShowsInTheAnswersNotInTheSendingRate)
{
    std::vector<std::string> ids;
    for (int i = 0; i < 200; ++i) {
        ids.push_back("TUYA-STEADY-" + std::to_string(i));
    }
    Import(5, ids);
    CP2pIdService service(poster_, Site());
    service.InitStorage();
    ASSERT_EQ(service.StartService(0), 0);

    // 0.3 s into the load, a task on the service's thread takes half a second (a call that
    // waits on the network, as the cloud report did).
    const struct {
        int lostAfterMs;
        const char* prefix;
    } cases[] = {{3000, "WAITS-"}, {150, "GIVES-UP-"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lostAfterMs);
        SteadyLoadOptions o;
        o.port = service.Port();
        o.rate = 50;
        o.seconds = 1.2;
        o.senders = 3;
        o.serialPrefix = c.prefix;
        o.lostAfterMs = c.lostAfterMs;
        SteadyLoadResult r;
        std::atomic<bool> done{false};
        int status = -1;
        const Clock::time_point start = Clock::now();
        std::thread load([&] {
            status = RunSteadyLoad(o, r);
            done = true;
        });
        std::thread stall([&] {
            std::this_thread::sleep_until(start + milliseconds(300));
            poster_.Post([] { std::this_thread::sleep_for(milliseconds(500)); });
        });
        while (!done) {
            poster_.Drain();
            std::this_thread::sleep_for(milliseconds(2));
        }
        load.join();
        stall.join();
        poster_.Drain();

        ASSERT_EQ(status, 0);
        EXPECT_EQ(r.sent, 60);
        EXPECT_EQ(r.answered + r.lost, r.sent);
        EXPECT_EQ(r.wrongType, 0);
        // The requests of the held-up half second went out on time all the same.
        long sentWhileHeld = 0;
        for (const auto& a : r.answers) {
            sentWhileHeld += a.sentAt > 0.35 && a.sentAt < 0.75;
        }
        if (c.lostAfterMs > 1000) {
            EXPECT_EQ(r.lost, 0);
            EXPECT_GE(sentWhileHeld, 15);
            EXPECT_GE(r.maxMs, 350) << "the hold-up shows in the answer times";
            EXPECT_LT(r.p50Ms, r.maxMs / 2);
        } else {
            // Answers later than the limit are lost, not counted as fast ones.
            EXPECT_GE(r.lost, 10);
            EXPECT_LE(r.maxMs, c.lostAfterMs + 100);
        }
    }
}

} // namespace
