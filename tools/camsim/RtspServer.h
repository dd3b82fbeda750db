#pragma once

#include "tools/camsim/CamSimConfig.h"

#include <functional>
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

    // Where its lines go (without "camsim: "); error is false for what is expected, such as a
    // camera that waits for an address of its own. Default: notes on stdout, errors on stderr.
    void SetLog(std::function<void(const std::string& line, bool error)> log);

    // Serves camera index at ip (replacing where it served before); empty ip stops serving it.
    void Serve(int index, const std::string& ip);
    bool Serving(int index);

    // The launch description of a camera's stream (exposed for the benchmark's log).
    std::string Launch(int index) const;

private:
    struct Served {
        _GstRTSPServer* server = nullptr;
        unsigned sourceId = 0;
        std::string ip;
    };

    void Log(const std::string& line, bool error);

    void ServeOnLoop(int index, const std::string& ip);
    void StopOnLoop(int index);

    const CamSimConfig& config_;
    _GMainContext* context_ = nullptr;
    _GMainLoop* loop_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;
    std::map<int, Served> served_;                      // loop thread only, but read under mutex_ by Serving
    std::function<void(const std::string&, bool)> log_; // under mutex_
};
