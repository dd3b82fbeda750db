#pragma once

#include <deque>
#include <functional>
#include <string>

// The lines of a service window's log pane: the newest 300, each behind its local time stamp.
// The window (or the daemon's standard output) follows it through the listener.
class ServiceLogPane {
public:
    static constexpr size_t kMaxLines = 300;

    // Stamps the text with "%04d-%02d-%02d %02d:%02d:%02d ", keeps it and tells the listener.
    void AppendLogPane(const std::string& text);
    const std::deque<std::string>& Lines() const { return lines_; }
    // All lines, oldest first, each followed by CR LF, as the pane shows them.
    std::string Text() const;

    // Called with each new stamped line.
    std::function<void(const std::string&)> onLine;

private:
    std::deque<std::string> lines_;
};
