#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A camera's socket on loopback: sends ID-apply requests to a service port and collects what
// comes back to its own port, telling the unicast answer from the broadcast copy.
class TestCamera {
public:
    struct Datagram {
        std::string text;
        bool broadcast = false;
    };

    TestCamera();
    ~TestCamera();
    TestCamera(const TestCamera&) = delete;
    TestCamera& operator=(const TestCamera&) = delete;

    uint16_t Port() const { return port_; }
    void Send(uint16_t servicePort, const std::string& text);
    // Collects datagrams until `count` have arrived or `timeoutMs` has passed, running `pump`
    // (the service's UI thread work) between waits.
    std::vector<Datagram> Receive(size_t count, int timeoutMs, const std::function<void()>& pump);

    // Whether a broadcast to 255.255.255.255 comes back to a local socket on this machine
    // (it does when a route for it exists); the services' broadcast copy depends on it.
    static bool BroadcastLoopsBack();

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// A request as a camera sends it.
std::string CameraRequest(const std::string& type, const std::string& serial, const std::string& uuid = "U-1",
                          const std::string& deviceType = "IPC");
// Hexadecimal text of the bytes, as the imports store P2PDATA.
std::string HexText(const std::string& bytes);
