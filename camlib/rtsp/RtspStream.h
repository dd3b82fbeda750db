#pragma once

#include "sdk/TqRtspClientLib.h"

#include <atomic>
#include <string>
#include <thread>

struct AVFormatContext;

// One live stream: its own thread opens the RTSP URL (TCP transport), hands the description and
// then every frame to the data callback straight from the demuxer's packet, and opens the
// stream again when the camera goes away, until stopped.
class RtspStream {
public:
    RtspStream(int handle, std::string url, TQ_RTSP_DataCallBack callBack, void* context);
    ~RtspStream();
    RtspStream(const RtspStream&) = delete;
    RtspStream& operator=(const RtspStream&) = delete;

    void Start();
    // Ends the stream and joins its thread; no callback runs after it returns.
    void Stop();
    // Only asks the thread to end; Stop still joins it.
    void RequestStop() { stop_ = true; }

    // url with the login put in; empty when url is not rtsp://host... or carries a login.
    static std::string WithLogin(const std::string& url, const std::string& user, const std::string& password);
    static std::string MakeUrl(const std::string& ip, int port, int channel, int stream, const std::string& user,
                               const std::string& password);

private:
    void Run();
    // One session: open, describe, read until an error or the stop. True when frames came.
    bool Session();
    static int Interrupt(void* self);

    const int handle_;
    const std::string url_;
    const TQ_RTSP_DataCallBack callBack_;
    void* const context_;
    std::atomic<bool> stop_{false};
    std::atomic<long long> deadlineMs_{0}; // a blocking read gives up after this
    std::thread thread_;
};
