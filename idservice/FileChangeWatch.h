#pragma once

#include "app/Poster.h"

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Notices when files are written, created, replaced (renamed over) or removed, by this program
// or another one (benchmate-pool, a second station, the legacy migration), and tells the UI
// thread which of them changed. A thread of its own waits on inotify, watching the files'
// folders rather than the files, so a file replaced by a rename is still followed; nothing
// runs while nothing changes, and a stream of writes wakes it at most 20 times a second. The
// writes of a burst are told once: 300 ms after the last of them, at most a second after the
// first.
class FileChangeWatch {
public:
    // changed(indexes) runs on the UI thread, through the poster, with the indexes (into the
    // paths given to Start) of the files that changed; never once the watch is destroyed.
    FileChangeWatch(IPoster& poster, std::function<void(const std::vector<size_t>& changed)> changed);
    ~FileChangeWatch();
    FileChangeWatch(const FileChangeWatch&) = delete;
    FileChangeWatch& operator=(const FileChangeWatch&) = delete;

    // Watches the files (GBK paths). False when none of their folders can be watched.
    // Starting a running watch does nothing.
    bool Start(const std::vector<std::string>& paths);
    // Ends the thread and waits for it; changes noticed and not yet told are dropped.
    void Stop();
    bool IsRunning() const { return thread_.joinable(); }

    static constexpr int kQuietMs = 300;
    static constexpr int kLatestMs = 1000;
    static constexpr int kGatherMs = 50;

private:
    struct Shared;
    static void Run(std::shared_ptr<Shared> shared, int inotifyFd, int wakeFd);

    IPoster& poster_;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
    int inotifyFd_ = -1;
    int wakeFd_ = -1;
};
