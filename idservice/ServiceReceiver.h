#pragma once

#include "app/Poster.h"
#include "storage/LogSink.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>

class ServiceSocket;

// One datagram as the receiving thread hands it to the UI thread.
struct ReceivedDatagram {
    std::shared_ptr<ServiceSocket> socket;
    sockaddr_in from{};
    std::string text; // at most kMaxText bytes
};

// The receiving thread of one service. It only receives and hands over: datagrams go into a
// queue, and the UI thread (reached through the poster) takes everything queued at once and
// gives it to the handler as one batch, oldest first. It decides nothing itself.
class ServiceReceiver {
public:
    static constexpr size_t kBufferSize = 5120;
    static constexpr size_t kMaxText = kBufferSize - 1;
    // Datagrams posted but not yet handled; beyond this a flood is dropped at the socket side
    // instead of piling up in the UI thread's queue.
    static constexpr int kMaxQueued = 1024;
    // Datagrams handed to the handler at once at most; more wait for the next batch, which
    // follows at once.
    static constexpr size_t kMaxBatch = 128;

    using Handler = std::function<void(const std::vector<ReceivedDatagram>&)>;

    // logName: the service's name in the lines it writes to `log` (from its own thread). idle,
    // when given, runs on the UI thread after each second without a datagram.
    ServiceReceiver(IPoster& poster, Handler handler, std::string logName, std::shared_ptr<ILogSink> log,
                    std::function<void()> idle = nullptr);
    // Stops the thread; handed-over datagrams still queued are then ignored.
    ~ServiceReceiver();
    ServiceReceiver(const ServiceReceiver&) = delete;
    ServiceReceiver& operator=(const ServiceReceiver&) = delete;

    // Opens the socket on this thread, so a port that cannot be used is known at once, then
    // starts the thread. 0, or -1 with *error set to errno of the failed step. Starting a
    // running receiver does nothing and returns 0.
    int Start(uint16_t port, int* error = nullptr);
    // Ends the thread and waits for it; the socket is closed when it returns.
    void Stop();
    bool IsRunning() const { return thread_.joinable(); }
    // The port actually bound (useful with port 0); 0 when stopped.
    uint16_t Port() const { return port_; }
    // Whether requests wait: handed over and not yet handled, or not yet received.
    bool HasBacklog() const;
    // Datagrams received and not yet taken by the UI thread.
    int Queued() const;

private:
    struct Shared;
    static void Run(std::shared_ptr<Shared> shared, std::shared_ptr<ServiceSocket> socket, int wakeFd);
    static void PostDrain(const std::shared_ptr<Shared>& shared);
    static void Drain(const std::shared_ptr<Shared>& shared);

    IPoster& poster_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<ServiceSocket> socket_;
    std::thread thread_;
    int wakeFd_ = -1;
    uint16_t port_ = 0;
};
