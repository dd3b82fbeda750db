#pragma once

#include "camlib/netsdk/CamProtocol.h"
#include "camlib/netsdk/CamStreamDecoder.h"
#include "camlib/netsdk/NetSdkTimings.h"

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>

// What a login needs from the library around it.
class ILoginHost {
public:
    virtual ~ILoginHost() = default;
    virtual void OnStatusEvent(int handle, int eventType, std::string data) = 0;
    virtual void OnResponse(int handle, unsigned int code, std::string text) = 0;
    virtual bool AutoReconnect() const = 0;
    virtual const NetSdkTimings& Timings() const = 0;
};

// One login handle: the TCP link to one camera, logged in, kept alive and re-established.
// Everything but Start, Stop, Send and IsLoggedIn runs on the network thread.
class LoginSession : public std::enable_shared_from_this<LoginSession> {
public:
    LoginSession(asio::io_context& io, ILoginHost& host, int handle, asio::ip::tcp::endpoint camera, std::string user,
                 std::string password);

    void Start();
    void Stop();
    // Queues one message for a logged-in camera. False when the link is down or too much is
    // already waiting (a camera that stopped reading).
    bool Send(camproto::MsgType type, uint32_t code, std::string_view payload);
    bool IsLoggedIn() const { return state_.load() == State::LoggedIn; }

    static constexpr size_t kMaxQueuedBytes = 4 * 1024 * 1024;

private:
    enum class State { Idle, Connecting, Authenticating, LoggedIn, Waiting, Failed, Stopped };
    enum class Failure { Io, Refused };

    void Connect();
    void Read();
    void OnMessage(const camproto::Header& header, std::string& payload);
    void Write();
    void ArmTimer(int ms);
    void OnTimer();
    void Fail(Failure why);
    void CloseSocket();

    asio::io_context& io_;
    ILoginHost& host_;
    const int handle_;
    const asio::ip::tcp::endpoint camera_;
    const std::string user_;
    const std::string password_;

    std::atomic<State> state_{State::Idle};
    asio::ip::tcp::socket socket_;
    asio::steady_timer timer_;
    unsigned gen_ = 0; // one per link attempt; handlers of an older link do nothing
    CamStreamDecoder decoder_;
    std::array<char, 16384> rx_{};
    std::deque<std::string> out_;
    bool writing_ = false;
    std::atomic<size_t> queuedBytes_{0};
    bool lossReported_ = false;
    std::chrono::steady_clock::time_point lastRx_;
    std::chrono::steady_clock::time_point lastTx_;
    std::chrono::steady_clock::time_point phaseDeadline_;
};
