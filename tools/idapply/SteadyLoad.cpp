/*
 * Sends ID-apply requests on a fixed schedule that does not depend on replies, and measures how
 * the service answers. Each request's due time is computed from the start time, and requests go
 * out in turn from several non-blocking sockets. The send time of each request is kept in a map
 * under its serial until its answer arrives. One loop repeats four steps: send whatever is due,
 * poll all sockets until the next due time or for at most 50 ms, drain every readable socket, and
 * expire requests that have waited too long. The run ends when everything has been sent and
 * nothing is waiting, or when stop is set; the collected latencies then give the percentiles.
 */
#include "tools/idapply/SteadyLoad.h"
#include "tools/idapply/Percentile.h"

#include "idservice/IdApplyProtocol.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <unordered_map>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Owns the sender sockets, so every early return after the first socket was opened closes all of
// them.
class Sockets {
public:
    ~Sockets()
    {
        for (int fd : fds) {
            close(fd);
        }
    }
    std::vector<int> fds;
};

} // namespace

int RunSteadyLoad(const SteadyLoadOptions& o, SteadyLoadResult& r, const std::atomic<bool>* stop)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(o.port);
    if (inet_pton(AF_INET, o.host.c_str(), &to.sin_addr) != 1) {
        fprintf(stderr, "idapply: not an IPv4 address: %s\n", o.host.c_str());
        return -1;
    }
    // The rate must be positive because the interval is 1/rate. Seconds of 0 gives a total of 0,
    // so the loop ends at its first check with nothing sent.
    if (o.rate <= 0 || o.seconds < 0) {
        return -1;
    }
    const int type = TypeCodeFromWireName(o.type);
    // A wire name with no code gives a negative type and an empty typeText, so every answer whose
    // TYPE is not empty counts as wrongType.
    const std::string typeText = type >= 0 ? std::to_string(type) : std::string();

    Sockets sockets;
    // At least one sender is opened even when senders is 0 or negative, so the round-robin modulo
    // below never divides by zero.
    for (int i = 0; i < std::max(1, o.senders); ++i) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            perror("idapply: socket");
            return -1;
        }
        sockets.fds.push_back(fd);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        // Binding to any address with port 0 gives each socket its own ephemeral port, and replies
        // addressed to that port arrive on that socket.
        if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0) {
            perror("idapply: bind");
            return -1;
        }
    }

    // Example: rate 20 for 10 seconds gives 200 requests spaced 50 ms apart.
    const long total = std::lround(o.rate * o.seconds);
    const auto interval = std::chrono::duration<double>(1.0 / o.rate);
    const auto lostAfter = std::chrono::milliseconds(o.lostAfterMs);
    std::unordered_map<std::string, Clock::time_point> waiting; // serial -> sent
    std::vector<double> latencies;
    latencies.reserve(static_cast<size_t>(total));
    r.answers.reserve(static_cast<size_t>(total));
    std::vector<pollfd> fds(sockets.fds.size());
    char buffer[8192];

    const Clock::time_point start = Clock::now();
    // Due times are the start plus k intervals, not the previous send plus one interval, so a late
    // pass does not push later requests back. At rate 20, request 3 is due 150 ms after the start.
    auto due = [&](long k) { return start + std::chrono::duration_cast<Clock::duration>(interval * k); };
    long next = 0;
    while (stop == nullptr || !stop->load()) {
        Clock::time_point now = Clock::now();
        // Sends every request whose time has come, catching up in one burst when the loop ran
        // late.
        for (; next < total && due(next) <= now; ++next) {
            char serial[96];
            // The serial is the prefix plus the index padded to 8 digits, e.g. prefix "P-" and
            // index 7 give "P-00000007". It is unique within a run, so a reply maps back to
            // exactly one request.
            snprintf(serial, sizeof(serial), "%s%08ld", o.serialPrefix.c_str(), next);
            const std::string text = PrintIdApplyRequest({"IPC-STEADY", serial, std::string("UUID-") + serial, o.type});
            const int fd = sockets.fds[static_cast<size_t>(next) % sockets.fds.size()];
            // The send time is recorded before sendto, whose result is not checked; a datagram
            // that never left is therefore counted as lost later.
            waiting[serial] = Clock::now();
            ++r.sent;
            sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        }
        if (next == total && waiting.empty()) {
            break;
        }
        // Wake for the next request, or at least every 50 ms to see losses.
        auto wait = std::chrono::milliseconds(50);
        if (next < total) {
            // Rounded up so poll does not wake just before the due time and spin. A due time
            // already passed gives a negative wait, which is clamped to 0 below.
            wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(due(next) - Clock::now()));
        }
        for (size_t i = 0; i < fds.size(); ++i) {
            fds[i] = {sockets.fds[i], POLLIN, 0};
        }
        poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(0, wait.count())));
        now = Clock::now();
        for (size_t i = 0; i < fds.size(); ++i) {
            // The sockets are non-blocking, so this drains each readable socket until recv fails
            // instead of blocking on it.
            while ((fds[i].revents & POLLIN) != 0) {
                // One byte is kept free for the terminator, so the reply can be parsed as C text.
                ssize_t n = recv(fds[i].fd, buffer, sizeof(buffer) - 1, 0);
                if (n <= 0) {
                    break;
                }
                buffer[n] = '\0';
                IdApplyReply reply;
                if (ParseIdApplyReply(buffer, reply) != 0) {
                    continue;
                }
                auto it = waiting.find(reply.serial);
                if (it == waiting.end()) {
                    continue; // the broadcast copy, or an answer after the request was given up
                }
                // now is taken once after poll, so all answers drained in one pass share the same
                // receive time.
                latencies.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
                r.answers.push_back({std::chrono::duration<double>(it->second - start).count(), latencies.back()});
                waiting.erase(it);
                ++r.answered;
                if (reply.type != typeText) {
                    ++r.wrongType;
                }
            }
        }
        // Requests older than lostAfter leave the map and count as lost, so a late answer for one
        // of them is ignored above.
        r.lost += static_cast<long>(std::erase_if(waiting, [&](const auto& w) { return now - w.second > lostAfter; }));
    }
    // After a stop or the last answer, whatever is still waiting counts as lost.
    r.lost += static_cast<long>(waiting.size());
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();

    r.p50Ms = Percentile(latencies, 0.50);
    r.p99Ms = Percentile(latencies, 0.99);
    // The percentile at 1 serves as the maximum.
    r.maxMs = Percentile(latencies, 1);
    return 0;
}
