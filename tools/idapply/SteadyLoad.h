#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// Steady mode of idapply: new cameras asking at a fixed rate whatever the service does. A
// request goes out on time even while earlier ones wait, so a service that stalls shows the
// stall in the latencies; the load mode's closed loop would wait with it and hide it.
struct SteadyLoadOptions {
    std::string host = "127.0.0.1";
    uint16_t port = 3003;
    std::string type = "TUYA";
    std::string serialPrefix; // distinct per run unless given
    double rate = 20;         // requests per second
    double seconds = 10;      // how long requests go out
    int senders = 4;          // cameras' sockets the requests go out from, in turn
    int lostAfterMs = 10000;  // a request without an answer this long after it went out is lost
};

struct SteadyLoadResult {
    long sent = 0;
    long answered = 0;
    long lost = 0;
    long wrongType = 0; // answers whose TYPE is not the one asked for
    double seconds = 0; // from the first request to the last answer or loss
    double p50Ms = 0, p99Ms = 0, maxMs = 0;
    struct Answer {
        double sentAt; // seconds after the first request
        double ms;
    };
    std::vector<Answer> answers; // in the order they arrived
};

// Sends for options.seconds, then waits for the answers still due. stop (when given) ends the
// run at once; what is still unanswered then counts as lost. 0 when it could run, -1 on a
// socket error.
int RunSteadyLoad(const SteadyLoadOptions& options, SteadyLoadResult& result, const std::atomic<bool>* stop = nullptr);
