/*
 * Simulates many cameras sending ID-apply requests over UDP to one service, with a fixed number of
 * requests in flight. Each Slot owns a non-blocking socket bound to its own port and carries at
 * most one outstanding request, drawn from a queue of camera indices. Replies are matched to a
 * slot's camera by serial. A camera's first answer records its identity and may queue the camera
 * to ask again. RunLoad counts duplicates, changed identities, wrong types, retries after
 * time-outs and latencies, from which it takes the percentiles.
 */
#include "tools/idapply/LoadRun.h"
#include "tools/idapply/Percentile.h"

#include "idservice/IdApplyProtocol.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <random>
#include <unordered_map>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// One request in flight; busy marks it as taken, and tries counts every send for the current
// camera, the first included.
struct Slot {
    int fd = -1;
    bool busy = false;
    int camera = -1;
    bool second = false; // this is the camera's second request
    int tries = 0;
    Clock::time_point sent;
    Clock::time_point firstSent;
};

// Per simulated camera; identity stays empty until its first answer, which is how a later request
// is recognised as the second one.
struct Camera {
    std::string serial;
    std::string identity; // SERIALDATA of the first answer
    bool wantsSecond = false;
};

} // namespace

int RunLoad(const LoadOptions& o, LoadResult& r)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(o.port);
    if (inet_pton(AF_INET, o.host.c_str(), &to.sin_addr) != 1) {
        fprintf(stderr, "idapply: not an IPv4 address: %s\n", o.host.c_str());
        return -1;
    }
    const int type = TypeCodeFromWireName(o.type);
    // A negative type code gives an empty expected TYPE, against which any non-empty TYPE in a
    // reply counts as wrong.
    const std::string typeText = type >= 0 ? std::to_string(type) : std::string();

    // A fixed seed chooses the same re-asking cameras on every run with the same count and
    // percentage.
    std::mt19937 rng(12345);
    std::vector<Camera> cameras(static_cast<size_t>(o.cameras));
    for (int i = 0; i < o.cameras; ++i) {
        char serial[96];
        // Example: the prefix "T" and index 42 give "T00000042".
        snprintf(serial, sizeof(serial), "%s%08d", o.serialPrefix.c_str(), i);
        cameras[static_cast<size_t>(i)].serial = serial;
        // rng() % 100 falls in 0..99, so a reaskPercent of 10 marks about one camera in ten.
        cameras[static_cast<size_t>(i)].wantsSecond = static_cast<int>(rng() % 100) < o.reaskPercent;
    }

    // At least one slot, even when concurrency is zero or negative.
    std::vector<Slot> slots(static_cast<size_t>(std::max(1, o.concurrency)));
    for (Slot& s : slots) {
        s.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        // Port 0 lets the kernel pick a distinct port for each slot, so a reply arrives on the
        // socket of the slot that asked.
        sockaddr_in any{};
        any.sin_family = AF_INET;
        int big = 1 << 20;
        setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
        if (s.fd < 0 || bind(s.fd, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0) {
            perror("idapply: socket");
            return -1;
        }
    }

    std::deque<int> work; // cameras to ask (first requests, then second ones as they become due)
    for (int i = 0; i < o.cameras; ++i) {
        work.push_back(i);
    }
    std::unordered_map<std::string, int> owner; // identity -> camera
    std::vector<double> latencies;
    latencies.reserve(cameras.size() * 2);

    // Every send, a retry included, bumps tries and requests and resets sent, so time-outs and
    // latency run from the latest send.
    auto send = [&](Slot& s) {
        Camera& c = cameras[static_cast<size_t>(s.camera)];
        IdApplyRequest req{"IPC-LOAD", c.serial, "UUID-" + c.serial, o.type};
        const std::string text = PrintIdApplyRequest(req);
        s.sent = Clock::now();
        ++s.tries;
        ++r.requests;
        sendto(s.fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    };

    const Clock::time_point start = Clock::now();
    size_t busy = 0;
    std::vector<pollfd> fds(slots.size());
    char buffer[8192];
    for (;;) {
        for (Slot& s : slots) {
            if (!s.busy && !work.empty()) {
                s.camera = work.front();
                work.pop_front();
                // A camera that already has an identity is on its second request.
                s.second = !cameras[static_cast<size_t>(s.camera)].identity.empty();
                s.busy = true;
                s.tries = 0;
                ++busy;
                send(s);
                s.firstSent = s.sent;
            }
        }
        // Idle slots take work first, so no busy slot here also means the queue is empty.
        if (busy == 0) {
            break;
        }
        for (size_t i = 0; i < slots.size(); ++i) {
            fds[i] = {slots[i].fd, POLLIN, 0};
        }
        // The 50 ms limit lets the time-out checks below run even when nothing arrives.
        poll(fds.data(), fds.size(), 50);
        const Clock::time_point now = Clock::now();
        for (size_t i = 0; i < slots.size(); ++i) {
            Slot& s = slots[i];
            // Only sockets with something to read: the load tool must not eat the CPU the
            // service under test needs.
            while ((fds[i].revents & POLLIN) != 0) {
                // The socket is non-blocking, so the loop drains every queued datagram and stops
                // when recv returns 0 or less.
                ssize_t n = recv(s.fd, buffer, sizeof(buffer) - 1, 0);
                if (n <= 0) {
                    break;
                }
                // Reading at most size - 1 bytes leaves room for the terminating NUL the parser
                // needs.
                buffer[n] = '\0';
                IdApplyReply reply;
                if (!s.busy || ParseIdApplyReply(buffer, reply) != 0) {
                    continue;
                }
                Camera& c = cameras[static_cast<size_t>(s.camera)];
                if (reply.serial != c.serial) {
                    continue; // the broadcast copy of an earlier answer
                }
                latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s.sent).count());
                ++r.answered;
                if (reply.type != typeText) {
                    ++r.wrongType;
                }
                if (!s.second) {
                    // emplace fails when the identity is already owned; only a different camera
                    // counts as a duplicate.
                    auto [it, fresh] = owner.emplace(reply.serialData, s.camera);
                    if (!fresh && it->second != s.camera) {
                        ++r.duplicates;
                        fprintf(stderr, "idapply: identity %s went to %s and %s\n", reply.serialData.c_str(),
                                cameras[static_cast<size_t>(it->second)].serial.c_str(), c.serial.c_str());
                    }
                    c.identity = reply.serialData;
                    ++r.newHandOuts;
                    if (c.wantsSecond) {
                        // Queued at the back, so the second request comes after the first requests
                        // still waiting.
                        work.push_back(s.camera);
                    }
                } else {
                    ++r.reasks;
                    if (reply.serialData != c.identity) {
                        ++r.changed;
                        fprintf(stderr, "idapply: %s asked again and got %s instead of %s\n", c.serial.c_str(),
                                reply.serialData.c_str(), c.identity.c_str());
                    }
                }
                s.busy = false;
                --busy;
            }
            // Since tries counts the first send, maxTries 5 means one send plus up to four
            // retries; a camera that runs out is counted unanswered and not queued again.
            if (s.busy && now - s.sent > std::chrono::milliseconds(o.timeoutMs)) {
                if (s.tries >= o.maxTries) {
                    ++r.unanswered;
                    s.busy = false;
                    --busy;
                } else {
                    ++r.retries;
                    send(s);
                }
            }
        }
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (Slot& s : slots) {
        close(s.fd);
    }
    r.p50Ms = Percentile(latencies, 0.50);
    r.p99Ms = Percentile(latencies, 0.99);
    // q = 1 picks the largest latency.
    r.maxMs = Percentile(latencies, 1);
    return 0;
}
