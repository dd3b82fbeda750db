/*
 * Sets up and shares a service's UDP socket. OpenServiceSocket creates and binds it. ServiceSocket
 * wraps the descriptor behind a mutex so that Close, SendTo and the queries exclude each other and
 * see -1 once it is closed. ReceiveAnswer is the receiving end of a reply, and it tells whether
 * the reply was broadcast.
 */
#include "idservice/ServiceSocket.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Stores errno before close, which could change it, then closes any descriptor already opened.
int Fail(int fd, int* error)
{
    if (error != nullptr) {
        *error = errno;
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return -1;
}

} // namespace

int OpenServiceSocket(uint32_t address, uint16_t port, int* error)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        // errno is kept across the sleep, which may change it, so Fail reports the socket call's
        // own error.
        int saved = errno;
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        errno = saved;
        return Fail(-1, error);
    }
    int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0) {
        return Fail(fd, error);
    }
    int rcvbuf = 0x20000;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        return Fail(fd, error);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // Both values arrive in host order and are converted here.
    sa.sin_addr.s_addr = htonl(address);
    sa.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) {
        return Fail(fd, error);
    }
    return fd;
}

ServiceSocket::~ServiceSocket()
{
    Close();
}

void ServiceSocket::Close()
{
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) {
        ::close(fd_);
        // Setting -1 makes a second Close, such as the destructor's after the thread's, do
        // nothing.
        fd_ = -1;
    }
}

long ServiceSocket::SendTo(const void* data, size_t size, const sockaddr_in& to)
{
    std::lock_guard lock(mutex_);
    if (fd_ < 0) {
        return -1;
    }
    // MSG_NOSIGNAL keeps a failing send from raising SIGPIPE. Because the send happens under the
    // lock, Close cannot slip in between the check and the send.
    return ::sendto(fd_, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}

bool ServiceSocket::HasPendingData() const
{
    std::lock_guard lock(mutex_);
    pollfd p{fd_, POLLIN, 0};
    // A zero timeout only looks and never waits; fd_ is tested before poll is called.
    return fd_ >= 0 && ::poll(&p, 1, 0) > 0;
}

uint16_t ServiceSocket::LocalPort() const
{
    std::lock_guard lock(mutex_);
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        return 0;
    }
    return ntohs(sa.sin_port);
}

bool ReceiveAnswer(int fd, std::string& text, sockaddr_in& from, bool& broadcast)
{
    // 65536 bytes holds any UDP datagram over IPv4, so a reply is never cut.
    char buffer[65536];
    char control[256];
    from = sockaddr_in{};
    iovec iov{buffer, sizeof(buffer)};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof(from);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    const ssize_t n = ::recvmsg(fd, &msg, 0);
    if (n < 0) {
        return false;
    }
    text.assign(buffer, static_cast<size_t>(n));
    broadcast = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            // ipi_addr is the packet's destination address. Without an IP_PKTINFO message,
            // broadcast stays false.
            broadcast = reinterpret_cast<const in_pktinfo*>(CMSG_DATA(c))->ipi_addr.s_addr == htonl(INADDR_BROADCAST);
        }
    }
    return true;
}
