#pragma once

#include <cstdint>
#include <string>

// Load mode of idapply: many simulated cameras asking one service at once.
struct LoadOptions {
    std::string host = "127.0.0.1";
    uint16_t port = 3003;
    std::string type = "TUYA";
    std::string serialPrefix; // distinct per run unless given
    int cameras = 1000;
    int concurrency = 64;
    int reaskPercent = 10; // cameras that ask a second time after their first answer
    int timeoutMs = 3000;  // a request without an answer is sent again after this
    int maxTries = 5;
};

struct LoadResult {
    long requests = 0;    // datagrams sent, repeats included
    long answered = 0;    // requests answered
    long newHandOuts = 0; // cameras that received an identity
    long reasks = 0;      // second requests answered
    long retries = 0;     // requests sent again after a time-out
    long unanswered = 0;  // cameras that never got an answer
    long duplicates = 0;  // identities that went to two serials
    long changed = 0;     // second answers that differed from the first
    long wrongType = 0;   // answers whose TYPE is not the one asked for
    double seconds = 0;
    double p50Ms = 0, p99Ms = 0, maxMs = 0;
};

// Runs the load and checks every answer. Returns 0 when it could run, -1 on a socket error.
int RunLoad(const LoadOptions& options, LoadResult& result);
