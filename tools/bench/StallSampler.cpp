/*
 * Samples the stack of one thread while it is late. The constructor records the calling thread and
 * installs a handler for a real-time signal. Start runs a watcher thread that signals that thread
 * whenever the last Beat is at least lateMs old, and each delivery stores one backtrace in fixed
 * global arrays. After Stop, Report names the return addresses through dladdr, falling back to
 * addr2line, and prints inclusive and innermost counts per function. The arrays are global, so
 * every sampler in a process shares them.
 */
#include "tools/bench/StallSampler.h"

#include "app/ChildProcess.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

namespace {

// Once this many samples are stored, the handler returns at once, so later stalls go unrecorded.
constexpr int kMaxSamples = 20000;
constexpr int kDepth = 48;

// Written only by the signal handler on the watched thread, read after Stop().
void* g_frames[kMaxSamples][kDepth];
int g_depth[kMaxSamples];
std::atomic<int> g_samples{0};

int SampleSignal()
{
    return SIGRTMIN + 5;
}

void OnSample(int)
{
    // Only the watched thread runs this handler, so the relaxed load and the later store have no
    // other writer. The release store publishes the frames to Report's acquire load.
    const int i = g_samples.load(std::memory_order_relaxed);
    if (i >= kMaxSamples) {
        return;
    }
    g_depth[i] = backtrace(g_frames[i], kDepth);
    g_samples.store(i + 1, std::memory_order_release);
}

long long NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string Demangle(const char* name)
{
    int status = 0;
    char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    // When demangling fails the status is nonzero, so the raw symbol is kept, as for a plain C
    // name.
    std::string text = status == 0 && plain != nullptr ? plain : name;
    std::free(plain);
    return text;
}

// addr2line for the addresses dladdr cannot name (functions local to the program).
std::map<std::pair<std::string, uintptr_t>, std::string>
NameByAddr2line(const std::map<std::string, std::set<uintptr_t>>& byFile)
{
    std::map<std::pair<std::string, uintptr_t>, std::string> names;
    for (const auto& [file, offsets] : byFile) {
        std::vector<std::string> argv = {"/usr/bin/addr2line", "-f", "-C", "-e", file};
        std::vector<uintptr_t> order(offsets.begin(), offsets.end());
        argv.reserve(argv.size() + order.size());
        for (uintptr_t off : order) {
            char hex[32] = "0x";
            // to_chars writes lower-case hex after the "0x" prefix, so offset 4660 becomes the
            // argument 0x1234.
            argv.emplace_back(hex, std::to_chars(hex + 2, hex + sizeof hex, off, 16).ptr);
        }
        CChildProcess addr2line;
        if (!addr2line.Start(argv, {.output = ChildStream::Pipe})) {
            continue;
        }
        // Two lines an address: the function, then file:line.
        std::string fn;
        std::string where;
        // Output lines are matched to offsets by position, in the order they were passed. A read
        // that times out or ends early leaves the remaining offsets unnamed.
        for (size_t i = 0; i < order.size() && addr2line.ReadLine(fn, 60000) && addr2line.ReadLine(where, 60000); ++i) {
            names[{file, order[i]}] = fn;
        }
        addr2line.Wait();
    }
    return names;
}

} // namespace

StallSampler::StallSampler() : watched_(pthread_self())
{
    void* warm[4];
    // Doing this up front means the first sample's handler does not have to load anything.
    backtrace(warm, 4); // loads the unwinder before the first signal
    struct sigaction sa {};
    sa.sa_handler = OnSample;
    // With SA_RESTART, system calls interrupted on the watched thread resume instead of failing
    // with EINTR.
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SampleSignal(), &sa, nullptr);
    // Starting the beat here means a zero timestamp is never read as a huge lateness.
    Beat();
}

StallSampler::~StallSampler()
{
    Stop();
}

void StallSampler::Beat()
{
    lastBeatNs_.store(NowNs(), std::memory_order_relaxed);
}

void StallSampler::Start(int lateMs, int everyMs)
{
    Beat();
    running_ = true;
    watcher_ = std::thread([this, lateMs, everyMs] {
        while (running_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(everyMs));
            // With lateMs 30 and everyMs 5, a thread stuck for 100 ms gets about 14 signals, one
            // per tick from the 30 ms mark.
            if (NowNs() - lastBeatNs_.load(std::memory_order_relaxed) >= static_cast<long long>(lateMs) * 1000000) {
                pthread_kill(watched_, SampleSignal());
            }
        }
    });
}

void StallSampler::Stop()
{
    // The watcher sees this only after its current sleep, so Stop can block for up to everyMs.
    running_ = false;
    if (watcher_.joinable()) {
        watcher_.join();
    }
}

void StallSampler::Report(std::FILE* out, int top) const
{
    const int samples = std::min(g_samples.load(std::memory_order_acquire), kMaxSamples);
    struct Where {
        std::string file;
        uintptr_t offset;
        std::string name;
    };
    std::map<void*, Where> where;
    std::map<std::string, std::set<uintptr_t>> unnamed;
    for (int s = 0; s < samples; ++s) {
        for (int f = 0; f < g_depth[s]; ++f) {
            void* pc = g_frames[s][f];
            if (where.count(pc) != 0) {
                continue;
            }
            Dl_info info{};
            Where w{"?", 0, ""};
            if (dladdr(pc, &info) != 0 && info.dli_fname != nullptr) {
                w.file = info.dli_fname;
                // A return address points after the call; step back into it.
                w.offset = reinterpret_cast<uintptr_t>(pc) - reinterpret_cast<uintptr_t>(info.dli_fbase) - 1;
                if (info.dli_sname != nullptr) {
                    w.name = Demangle(info.dli_sname);
                } else {
                    // Addresses dladdr cannot name are grouped per file, so one addr2line process
                    // resolves each file.
                    unnamed[w.file].insert(w.offset);
                }
            }
            where[pc] = w;
        }
    }
    const auto named = NameByAddr2line(unnamed);
    std::map<std::string, int> inclusive;
    std::map<std::string, int> leaf;
    for (int s = 0; s < samples; ++s) {
        std::set<std::string> seen;
        // Frame 0 and 1 are the handler and the signal trampoline.
        for (int f = 2; f < g_depth[s]; ++f) {
            // The first pass filled in every pc, so operator[] adds no entries here.
            Where& w = where[g_frames[s][f]];
            std::string name = w.name;
            if (name.empty()) {
                auto it = named.find({w.file, w.offset});
                name = it != named.end() && it->second != "??" ? it->second : w.file;
            }
            if (name.size() > 160) {
                name = name.substr(0, 157) + "...";
            }
            if (f == 2) {
                ++leaf[name];
            }
            // seen stops recursion from counting a function more than once per sample, so no
            // inclusive percentage goes above 100.
            if (seen.insert(name).second) {
                ++inclusive[name];
            }
        }
    }
    auto print = [&](const char* title, const std::map<std::string, int>& counts) {
        std::vector<std::pair<int, std::string>> order;
        for (const auto& [name, n] : counts) {
            order.emplace_back(n, name);
        }
        // Sorting in reverse orders by count, highest first, with ties in descending name order.
        std::sort(order.rbegin(), order.rend());
        std::fprintf(out, "%s (%d samples while the loop was late):\n", title, samples);
        for (int i = 0; i < top && i < static_cast<int>(order.size()); ++i) {
            // Percentages are of all samples, e.g. 30 of 120 samples prints 25.0%.
            std::fprintf(out, "  %5d %5.1f%%  %s\n", order[i].first, samples > 0 ? 100.0 * order[i].first / samples : 0,
                         order[i].second.c_str());
        }
    };
    print("stalled in (inclusive)", inclusive);
    print("stalled in (innermost)", leaf);
}
