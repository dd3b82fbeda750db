#pragma once

#include "camlib/netsdk/CallbackDispatcher.h"
#include "camlib/netsdk/LoginSession.h"
#include "camlib/netsdk/NetSdkTimings.h"
#include "camlib/netsdk/OnvifSession.h"
#include "camlib/netsdk/SearchService.h"

#include <asio.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

// The camera network library behind the TQ_NETSDK_IPC_* functions: one network thread running
// every socket and timer, one thread delivering callbacks.
class NetSdk : public ILoginHost {
public:
    NetSdk(const NetSdkTimings& timings, const std::string& searchTargets);
    ~NetSdk() override;
    NetSdk(const NetSdk&) = delete;
    NetSdk& operator=(const NetSdk&) = delete;

    SearchService& Search() { return search_; }
    CallbackDispatcher& Dispatcher() { return dispatcher_; }
    void SetAutoReconnect(bool on) { autoReconnect_ = on; }

    int Login(const std::string& ip, int port, const std::string& user, const std::string& password);
    int Logout(int handle);
    int LogoutAll();
    // Sends one message on a logged-in handle: 0, or -1 when the handle is unknown or down. On
    // an ONVIF camera's handle the message is carried out as ONVIF calls.
    int Send(int handle, camproto::MsgType type, uint32_t code, std::string_view payload);
    // 0 and the rtsp URL of an ONVIF camera's stream; -1 for a native camera or none yet.
    int StreamUrl(int handle, int channel, int stream, std::string& url);
    // An ONVIF handle's PTZ presets as TQ_NETSDK_IPC_GetPtzPresets gives them; -1 for others.
    int PtzPresets(int handle, std::string& xml);

    // ILoginHost, called on the network thread.
    void OnStatusEvent(int handle, int eventType, std::string data) override;
    void OnResponse(int handle, unsigned int code, std::string text) override;
    bool AutoReconnect() const override { return autoReconnect_; }
    const NetSdkTimings& Timings() const override { return timings_; }

private:
    bool IsLive(int handle);

    const NetSdkTimings timings_;
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    SearchService search_;
    CallbackDispatcher dispatcher_;
    std::atomic<bool> autoReconnect_{false};
    std::mutex mutex_;
    std::map<int, std::shared_ptr<LoginSession>> sessions_;
    std::map<int, std::shared_ptr<OnvifSession>> onvifSessions_;
    int nextHandle_ = 1;
    std::thread thread_;
};
