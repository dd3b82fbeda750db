// The C entry points of the stream client.

#include "camlib/rtsp/RtspStream.h"
#include "sdk/TqRtspClientLib.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <map>
#include <memory>
#include <mutex>

namespace {

// g_mutex guards the map, the handle counter and g_initialised. The map owns each stream until
// Take or a swap moves it out.
std::mutex g_mutex;
std::map<int, std::unique_ptr<RtspStream>> g_streams;
int g_nextHandle = 1;
bool g_initialised = false;

// Moves the stream out and erases its entry under the lock, so a second stop of the same handle
// gets null and returns -1.
std::unique_ptr<RtspStream> Take(int handle)
{
    std::lock_guard lock(g_mutex);
    auto it = g_streams.find(handle);
    if (it == g_streams.end())
        return nullptr;
    auto s = std::move(it->second);
    g_streams.erase(it);
    return s;
}

// A new handle and its stream, started; -1 before InitLib.
int StartStream(const std::string& url, TQ_RTSP_DataCallBack callBack, void* context)
{
    std::lock_guard lock(g_mutex);
    if (!g_initialised)
        return -1;
    int handle = g_nextHandle;
    g_nextHandle = g_nextHandle == INT32_MAX ? 1 : g_nextHandle + 1;
    auto s = std::make_unique<RtspStream>(handle, url, callBack, context);
    // The stream's thread starts while g_mutex is still held, before the stream is in the map.
    s->Start();
    g_streams[handle] = std::move(s);
    return handle;
}

} // namespace

extern "C" {

int TQ_RTSP_CLINET_LIB_InitLib(void)
{
    std::lock_guard lock(g_mutex);
    if (!g_initialised) {
        avformat_network_init();
        av_log_set_level(AV_LOG_FATAL);
        g_initialised = true;
    }
    return 0;
}

int TQ_RTSP_CLINET_LIB_RealPlay(const char* ip, int channel, int stream, const char* user, const char* password, int,
                                int port, TQ_RTSP_DataCallBack callBack, void* context)
{
    // The unnamed argument is ignored. A null user or password becomes empty, and with an empty
    // user no login is added.
    if (!ip || !*ip || !callBack || port <= 0 || port > 65535 || channel < 0 || stream < 0)
        return -1;
    std::string url = RtspStream::MakeUrl(ip, port, channel, stream, user ? user : "", password ? password : "");
    return StartStream(url, callBack, context);
}

int TQ_RTSP_CLINET_LIB_RealPlayUrl(const char* url, const char* user, const char* password,
                                   TQ_RTSP_DataCallBack callBack, void* context)
{
    if (!url || !callBack)
        return -1;
    std::string full = RtspStream::WithLogin(url, user ? user : "", password ? password : "");
    // WithLogin returns an empty string for any URL it refuses.
    if (full.empty())
        return -1;
    return StartStream(full, callBack, context);
}

int TQ_RTSP_CLINET_LIB_StopRealPlay(int playHandle)
{
    // Joined outside the lock: the stream's thread may be inside a callback that calls us.
    auto s = Take(playHandle);
    if (!s)
        return -1;
    // Stop raises the flag, which makes Interrupt end any blocking read, then joins.
    s->Stop();
    return 0;
}

int TQ_RTSP_CLINET_LIB_StopAllRealPlay(void)
{
    std::map<int, std::unique_ptr<RtspStream>> all;
    {
        std::lock_guard lock(g_mutex);
        all.swap(g_streams);
    }
    // Flags first, so every thread winds down in parallel.
    for (auto& [handle, s] : all)
        s->RequestStop();
    // Clearing destroys each stream, and the destructor's Stop joins a thread whose flag is
    // already up.
    all.clear();
    return 0;
}

int TQ_RTSP_CLINET_LIB_ReleaseLib(void)
{
    // Every stream is joined before the network layer is torn down.
    TQ_RTSP_CLINET_LIB_StopAllRealPlay();
    std::lock_guard lock(g_mutex);
    if (g_initialised) {
        avformat_network_deinit();
        g_initialised = false;
    }
    return 0;
}

} // extern "C"
