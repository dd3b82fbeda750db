/*
 * Collects log lines under a mutex so the test can read them, and builds a TempSite whose storage
 * site sits in the temporary folder's working folder and writes to the capturing log.
 * CountLogLines counts lines that carry a given tag, a number and a text.
 */
#include "tests/support/TempSite.h"

void CapturingLogSink::Write(const std::string& line)
{
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
}

std::vector<std::string> CapturingLogSink::Lines() const
{
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> CapturingLogSink::Take()
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> fresh(lines_.begin() + static_cast<long>(taken_), lines_.end());
    taken_ = lines_.size();
    return fresh;
}

std::string CapturingLogSink::Text() const
{
    std::lock_guard lock(mutex_);
    std::string text;
    for (const std::string& line : lines_) {
        text += line + "\n";
    }
    return text;
}

bool CapturingLogSink::Has(const std::string& line) const
{
    std::lock_guard lock(mutex_);
    for (const std::string& l : lines_) {
        if (l == line) {
            return true;
        }
    }
    return false;
}

void CapturingLogSink::Clear()
{
    std::lock_guard lock(mutex_);
    lines_.clear();
    // Resetting taken_ as well keeps it no larger than lines_.size(), which Take relies on.
    taken_ = 0;
}

// The members are built in declaration order, so dir_ exists before WorkingFolder() is read for
// site_.
TempSite::TempSite() : log_(std::make_shared<CapturingLogSink>()), site_(StorageSiteIn(WorkingFolder(), log_)) {}

int CountLogLines(const std::vector<std::string>& lines, const std::string& name, const std::string& text)
{
    int n = 0;
    const std::string head = "[" + name + ":";
    for (const auto& l : lines) {
        if (l.rfind(head, 0) != 0) {
            continue;
        }
        size_t p = head.size();
        size_t digits = p;
        while (digits < l.size() && l[digits] >= '0' && l[digits] <= '9') {
            ++digits;
        }
        // The tag needs at least one digit, then "] ", then text as a prefix of the rest. For
        // example, "[net:12] ready now" counts for name "net" and text "ready", but "[net:] ready"
        // does not.
        if (digits > p && l.compare(digits, 2, "] ") == 0 && l.compare(digits + 2, text.size(), text) == 0) {
            ++n;
        }
    }
    return n;
}
