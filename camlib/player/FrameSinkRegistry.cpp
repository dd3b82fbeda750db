/*
 * Keeps at most one sink and user pointer per window in a process-wide map. Set takes the lock
 * exclusively to add, replace or remove (a null sink removes), while Deliver takes it shared, so
 * several players can deliver at once.
 */
#include "camlib/player/FrameSinkRegistry.h"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace {

struct Entry {
    TQ_PLAYER_FrameSink sink;
    void* user;
};

std::shared_mutex g_mutex;
std::map<void*, Entry> g_sinks;

} // namespace

void FrameSinkRegistry::Set(void* window, TQ_PLAYER_FrameSink sink, void* user)
{
    std::unique_lock lock(g_mutex);
    if (sink) {
        g_sinks[window] = Entry{sink, user};
    } else {
        g_sinks.erase(window);
    }
}

void FrameSinkRegistry::Deliver(void* window, const uint8_t* pixels, int width, int height, int stride, int fullFill)
{
    std::shared_lock lock(g_mutex);
    auto it = g_sinks.find(window);
    if (it != g_sinks.end())
        it->second.sink(window, pixels, width, height, stride, fullFill, it->second.user);
}
