#include "camlib/netsdk/OnvifHttp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace onvifc {

namespace {

constexpr size_t kMaxHeaderBytes = size_t{16} * 1024;

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

bool IEquals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

bool ParseSize(std::string_view s, int base, size_t& out)
{
    s = Trim(s);
    if (const size_t semi = s.find(';'); semi != std::string_view::npos)
        s = Trim(s.substr(0, semi)); // chunk extensions
    if (s.empty() || s.size() > 12)
        return false;
    size_t v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        v = v * static_cast<size_t>(base) + static_cast<size_t>(d);
    }
    out = v;
    return true;
}

// Waits for fd to become ready for events, or the cancel descriptor, or the deadline.
HttpError Wait(int fd, short events, int cancelFd, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return HttpError::Timeout;
        pollfd p[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};
        const int n = ::poll(p, cancelFd >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return HttpError::Connect;
        if (cancelFd >= 0 && (p[1].revents & POLLIN) != 0)
            return HttpError::Cancelled;
        if (n > 0 && p[0].revents != 0)
            return HttpError::None;
    }
}

} // namespace

bool ParseHttpResponse(std::string_view raw, bool eof, size_t maxBytes, HttpReply& reply, bool& done)
{
    done = false;
    const size_t headerEnd = raw.find("\r\n\r\n");
    if (headerEnd == std::string_view::npos)
        return raw.size() <= kMaxHeaderBytes && !eof;
    if (headerEnd > kMaxHeaderBytes)
        return false;
    std::string_view head = raw.substr(0, headerEnd);
    const size_t lineEnd = head.find("\r\n");
    std::string_view status = head.substr(0, lineEnd);
    if (status.substr(0, 7) != "HTTP/1." || status.size() < 12 || status[8] != ' ')
        return false;
    size_t code = 0;
    if (!ParseSize(status.substr(9, 3), 10, code) || code < 100 || code > 599)
        return false;
    bool chunked = false;
    bool haveLength = false;
    size_t length = 0;
    for (size_t pos = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2; pos < head.size();) {
        size_t end = head.find("\r\n", pos);
        if (end == std::string_view::npos)
            end = head.size();
        std::string_view line = head.substr(pos, end - pos);
        pos = end + 2;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string_view name = Trim(line.substr(0, colon));
        std::string_view value = Trim(line.substr(colon + 1));
        if (IEquals(name, "Content-Length")) {
            if (!ParseSize(value, 10, length))
                return false;
            haveLength = true;
        } else if (IEquals(name, "Transfer-Encoding") && value.find("chunked") != std::string_view::npos) {
            chunked = true;
        }
    }
    std::string_view rest = raw.substr(headerEnd + 4);
    reply.status = static_cast<int>(code);
    if (chunked) {
        std::string body;
        for (;;) {
            const size_t nl = rest.find("\r\n");
            if (nl == std::string_view::npos)
                return !eof && rest.size() < 64;
            size_t size = 0;
            if (!ParseSize(rest.substr(0, nl), 16, size))
                return false;
            if (size > maxBytes || body.size() + size > maxBytes)
                return false;
            if (size == 0) {
                reply.body = std::move(body);
                done = true;
                return true;
            }
            if (rest.size() < nl + 2 + size + 2)
                return !eof;
            body.append(rest.substr(nl + 2, size));
            if (rest.substr(nl + 2 + size, 2) != "\r\n")
                return false;
            rest.remove_prefix(nl + 2 + size + 2);
        }
    }
    if (haveLength) {
        if (length > maxBytes)
            return false;
        if (rest.size() < length)
            return !eof;
        reply.body = std::string(rest.substr(0, length));
        done = true;
        return true;
    }
    // Neither: the body ends with the connection.
    if (rest.size() > maxBytes)
        return false;
    if (eof) {
        reply.body = std::string(rest);
        done = true;
    }
    return true;
}

HttpError HttpPost(const Url& url, std::string_view body, int timeoutMs, int cancelFd, HttpReply& reply,
                   size_t maxBytes)
{
    reply = HttpReply{};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(url.port));
    if (inet_pton(AF_INET, url.host.c_str(), &addr.sin_addr) != 1)
        return HttpError::Connect;
    Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (sock.get() < 0)
        return HttpError::Connect;
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS)
            return HttpError::Connect;
        if (HttpError e = Wait(sock.get(), POLLOUT, cancelFd, deadline); e != HttpError::None)
            return e;
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
            return HttpError::Connect;
    }

    std::string request =
        "POST " + url.path + " HTTP/1.1\r\nHost: " + url.host + ":" + std::to_string(url.port) +
        "\r\nContent-Type: application/soap+xml; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n";
    request.append(body);
    for (size_t sent = 0; sent < request.size();) {
        const ssize_t n = ::send(sock.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return HttpError::Connect;
        if (HttpError e = Wait(sock.get(), POLLOUT, cancelFd, deadline); e != HttpError::None)
            return e;
    }

    std::string raw;
    char buf[16384];
    for (;;) {
        if (HttpError e = Wait(sock.get(), POLLIN, cancelFd, deadline); e != HttpError::None)
            return e;
        const ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;
        if (n < 0)
            return raw.empty() ? HttpError::Connect : HttpError::Malformed;
        const bool eof = n == 0;
        raw.append(buf, static_cast<size_t>(n));
        // headers + the capped body + chunk framing
        if (raw.size() > maxBytes + kMaxHeaderBytes + 4096)
            return HttpError::TooLarge;
        bool done = false;
        if (!ParseHttpResponse(raw, eof, maxBytes, reply, done))
            return raw.size() > maxBytes ? HttpError::TooLarge : HttpError::Malformed;
        if (done)
            return HttpError::None;
        if (eof)
            return raw.empty() ? HttpError::Connect : HttpError::Malformed;
    }
}

const char* HttpErrorText(HttpError e)
{
    switch (e) {
    case HttpError::None:
        return "ok";
    case HttpError::Connect:
        return "no connection";
    case HttpError::Timeout:
        return "no answer in time";
    case HttpError::TooLarge:
        return "answer too large";
    case HttpError::Malformed:
        return "broken HTTP answer";
    case HttpError::Cancelled:
        return "cancelled";
    }
    return "?";
}

} // namespace onvifc
