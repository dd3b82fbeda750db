#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include <netinet/in.h>

// Creates the service socket: IPv4 UDP, broadcast permitted, 128 KiB receive buffer, address
// reuse, bound to address:port (host order; port 0 lets the system choose). Returns the
// descriptor or -1; *error gets errno of the step that failed. When the socket itself cannot
// be created it waits 1000 ms first, so a caller that retries does not spin.
int OpenServiceSocket(uint32_t address, uint16_t port, int* error = nullptr);

// The camera's side (idapply, tests): receives one datagram waiting on `fd` into `text`, with
// its sender, and whether it was sent to 255.255.255.255 (the socket needs IP_PKTINFO on for
// that). False when nothing could be received.
bool ReceiveAnswer(int fd, std::string& text, sockaddr_in& from, bool& broadcast);

// One open service socket, shared by its receiving thread and the requests it handed over:
// a request still queued after the service stopped must not send on a descriptor number that
// the system has meanwhile given to another file, so closing and sending exclude each other
// and a send after Close() fails.
class ServiceSocket {
public:
    explicit ServiceSocket(int fd) : fd_(fd) {}
    ~ServiceSocket();
    ServiceSocket(const ServiceSocket&) = delete;
    ServiceSocket& operator=(const ServiceSocket&) = delete;

    // Only the receiving thread reads; it closes the socket when it ends.
    int Fd() const { return fd_; }
    void Close();
    // Bytes sent, or -1 (also after Close()).
    long SendTo(const void* data, size_t size, const sockaddr_in& to);
    // A datagram waits to be received (false after Close()).
    bool HasPendingData() const;
    // The bound port, host order; 0 when unknown.
    uint16_t LocalPort() const;

private:
    mutable std::mutex mutex_;
    int fd_;
};
