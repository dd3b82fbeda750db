#pragma once

// Where a thread's event loop stalls: a watcher thread sends the watched thread a signal every
// few milliseconds while its heartbeat is late, and the signal handler keeps the stack. After
// the run, Report() prints the functions that most stalled samples were inside.
//   StallSampler sampler;             // on the watched thread
//   sampler.Beat();                   // from the watched thread's heartbeat
//   sampler.Start(30);                // sample while the beat is 30 ms late or more
//   ... sampler.Stop(); sampler.Report(stdout, 25);

#include <atomic>
#include <cstdio>
#include <thread>

#include <pthread.h>

class StallSampler {
public:
    StallSampler();
    ~StallSampler();
    StallSampler(const StallSampler&) = delete;
    StallSampler& operator=(const StallSampler&) = delete;

    void Beat();
    void Start(int lateMs, int everyMs = 5);
    void Stop();
    // Inclusive counts per function (a function counts once per sample), most first.
    void Report(std::FILE* out, int top) const;

private:
    pthread_t watched_;
    std::atomic<long long> lastBeatNs_{0};
    std::atomic<bool> running_{false};
    std::thread watcher_;
};
