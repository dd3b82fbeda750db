#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class OnvifService;

// The HTTP listener of one camera's ONVIF face (cpp-httplib): POSTs to /onvif/… go to the
// service, with their Authorization header for a camera demanding HTTP Digest; HTTPS when the
// camera has a certificate and key. Start binds at once (so a taken port shows); Stop closes the listener without
// waiting for its threads, which a later Stop or the destructor joins.
class OnvifHttp {
public:
    explicit OnvifHttp(OnvifService& service);
    ~OnvifHttp();
    OnvifHttp(const OnvifHttp&) = delete;
    OnvifHttp& operator=(const OnvifHttp&) = delete;

    bool Start(const std::string& ip, unsigned short port, std::string& error);
    void Stop();
    bool Running() const { return running_ != nullptr; }

private:
    struct Listener;
    void Reap(bool all);

    OnvifService& service_;
    std::shared_ptr<Listener> running_;
    std::mutex retiredMutex_;
    std::vector<std::shared_ptr<Listener>> retired_;
};
