#pragma once

#include <cstdint>
#include <string>

// What a test window's status list shows. The run adds every line (and the debug log keeps
// every one); the list shows a run of identical consecutive lines, the same text apart from the
// leading time, as one entry with the newest time and a count, so a retry every few seconds
// does not push the camera's results out of view.
struct StatusEntry {
    std::string line; // the newest line of the run
    int count = 1;
};

// True when `line` continues the run of `top` (then `top` takes the new line and counts it).
bool ContinueStatusRun(StatusEntry& top, const std::string& line);

// The entry as the list shows it: the line, and " (xN)" once it stands for N > 1 lines.
std::string ShownStatusLine(const StatusEntry& entry);

// The list follows the newest line unless the operator is reading: scrolled it within the last
// kReadingMs.
class StatusFollow {
public:
    static constexpr int64_t kReadingMs = 5000;

    void OperatorScrolled(int64_t nowMs)
    {
        scrolled_ = true;
        lastScrollMs_ = nowMs;
    }
    bool Reading(int64_t nowMs) const { return scrolled_ && nowMs - lastScrollMs_ < kReadingMs; }

private:
    bool scrolled_ = false;
    int64_t lastScrollMs_ = 0;
};
