/*
 * Gives tests a camera's UDP endpoint on loopback. The constructor binds a kernel-chosen port.
 * Send addresses the service on 127.0.0.1. Receive polls in short steps and runs the caller's pump
 * between them, so a service whose UI work runs on the test thread still makes progress.
 * BroadcastLoopsBack probes the machine once per process, and CameraRequest and HexText build
 * request text and the hex form of IDs.
 */
#include "tests/idservice/TestCamera.h"

#include "idservice/IdApplyProtocol.h"
#include "idservice/ServiceSocket.h"

#include <chrono>
#include <cstdio>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

TestCamera::TestCamera()
{
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    // With IP_PKTINFO on, each received datagram carries the address it was sent to, which is how
    // a broadcast copy can be told apart from the unicast answer.
    setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    // Port 0 on the zero address lets the kernel pick a free port on every interface, so
    // broadcasts reach this socket too. getsockname reads that port back for Port().
    bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof(any));
    socklen_t len = sizeof(any);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&any), &len);
    port_ = ntohs(any.sin_port);
}

TestCamera::~TestCamera()
{
    close(fd_);
}

void TestCamera::Send(uint16_t servicePort, const std::string& text)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(servicePort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
}

std::vector<TestCamera::Datagram> TestCamera::Receive(size_t count, int timeoutMs, const std::function<void()>& pump)
{
    std::vector<Datagram> got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got.size() < count && std::chrono::steady_clock::now() < end) {
        if (pump) {
            pump();
        }
        pollfd p{fd_, POLLIN, 0};
        // The 5 ms poll keeps returning to pump. A timeout or error just loops until the deadline,
        // so a short vector means fewer datagrams came, and callers check its size.
        if (poll(&p, 1, 5) <= 0) {
            continue;
        }
        Datagram d;
        sockaddr_in from{};
        // Datagrams that ReceiveAnswer rejects do not count toward count.
        if (!ReceiveAnswer(fd_, d.text, from, d.broadcast)) {
            continue;
        }
        got.push_back(std::move(d));
    }
    return got;
}

bool TestCamera::BroadcastLoopsBack()
{
    // The function-local static runs the probe only on the first call; later calls return the
    // cached result.
    static const bool loops = [] {
        TestCamera listener;
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(listener.Port());
        to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
        sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        close(fd);
        return !listener.Receive(1, 500, nullptr).empty();
    }();
    return loops;
}

std::string CameraRequest(const std::string& type, const std::string& serial, const std::string& uuid,
                          const std::string& deviceType)
{
    return PrintIdApplyRequest({deviceType, serial, uuid, type});
}

std::string HexText(const std::string& bytes)
{
    std::string hex;
    char two[3];
    for (unsigned char c : bytes) {
        // Each byte becomes two lowercase hex digits, so "AB" gives "4142". The three-char buffer
        // holds two digits plus the terminator.
        snprintf(two, sizeof(two), "%02x", c);
        hex += two;
    }
    return hex;
}
