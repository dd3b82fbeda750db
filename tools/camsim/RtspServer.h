#pragma once

#include "tools/camsim/CamSimConfig.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct _GMainContext;
struct _GMainLoop;
struct _GstRTSPServer;

// Real RTSP streams for the simulated cameras (gst-rtsp-server): an H.264 test picture with the
// camera's serial number on it and G.711 A-law sound, at
// rtsp://<camera ip>:<rtsp port>/ch<0|1>/<main|sub>. One server per camera, bound to the
// camera's current address; all run on one GLib loop thread.
class RtspServer {
public:
    explicit RtspServer(const CamSimConfig& config);
    ~RtspServer();
    RtspServer(const RtspServer&) = delete;
    RtspServer& operator=(const RtspServer&) = delete;

    // Starts the loop thread. False when GStreamer cannot be initialised.
    bool Start();
    void Stop();

    // Serves camera index at ip (replacing where it served before); empty ip stops serving it.
    void Serve(int index, const std::string& ip);
    bool Serving(int index);

    // The launch description of a camera's stream (exposed for the benchmark's log).
    std::string Launch(int index) const;

private:
    struct Served {
        _GstRTSPServer* server = nullptr;
        unsigned sourceId = 0;
    };

    void ServeOnLoop(int index, const std::string& ip);
    void StopOnLoop(int index);

    const CamSimConfig& config_;
    _GMainContext* context_ = nullptr;
    _GMainLoop* loop_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;
    std::map<int, Served> served_;  // loop thread only, but read under mutex_ by Serving
};
