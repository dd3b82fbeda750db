// idapply: the camera's side of the ID-apply protocol.
//
//   idapply [--host 127.0.0.1] [--port 3003] [--type TUYA] [--serial SN] [--uuid U]
//           [--device-type IPC] [--wait 2000]
//       sends one request as a camera does and prints every answer that arrives within the
//       wait, telling the unicast answer from the broadcast copy.
//   idapply --load N [--concurrency 64] [--reask 10] [--prefix P] [--host ...] [--port ...]
//       N simulated cameras, C at a time, some asking a second time; prints hand-outs per
//       second and answer latency, and checks that no identity went to two serials and every
//       second answer repeats the first. Exit status 1 when a check fails.
//   idapply --rate R --seconds S [--senders 4] [--lost-after 10000] [--prefix P] [--host ...] [--port ...]
//       R new cameras a second for S seconds, each request on time whatever the service does,
//       from K sockets in turn; prints answer latency and the requests never answered.
#include "app/ProgramVersion.h"
#include "app/TextCodec.h"
#include "idservice/IdApplyProtocol.h"
#include "idservice/ServiceSocket.h"
#include "tools/idapply/LoadRun.h"
#include "tools/idapply/SteadyLoad.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Prints the synopsis to the given stream. It is passed to AnswerVersionOrHelp and called with
// stderr on bad arguments.
void Usage(FILE* to)
{
    fprintf(to, "usage: idapply [--host H] [--port P] [--type TYPE] [--serial SN] [--uuid U] [--device-type D]\n"
                "               [--local-port P] [--wait MS]\n"
                "       idapply --load N [--concurrency C] [--reask PERCENT] [--prefix P] [--timeout MS]\n"
                "               [--host H] [--port P] [--type TYPE]\n"
                "       idapply --rate R --seconds S [--senders K] [--lost-after MS] [--prefix P]\n"
                "               [--host H] [--port P] [--type TYPE]\n"
                "       idapply --help | --version\n");
}

// SERIALDATA is hexadecimal text of the identity; shown as text when it is printable.
std::string DecodeHex(const std::string& hex)
{
    std::string out;
    // Two hex digits make one byte, and a trailing odd digit is dropped: "41424" gives "AB".
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::strtol(hex.substr(i, 2).c_str(), nullptr, 16)));
    }
    return out;
}

// Sends one request from a socket bound to localPort (0 takes any free port), then prints every
// answer until waitMs has passed. Returns 0 with at least one answer, 1 with none, and 2 on an
// address, socket or send error.
int SendOne(const std::string& host, uint16_t port, uint16_t localPort, const IdApplyRequest& req, int waitMs)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1) {
        fprintf(stderr, "idapply: not an IPv4 address: %s\n", host.c_str());
        return 2;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    // SO_BROADCAST allows sending to a broadcast host. IP_PKTINFO makes the kernel attach each
    // received datagram's destination address as ancillary data.
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(localPort);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        perror("idapply: bind");
        return 2;
    }
    const std::string text = PrintIdApplyRequest(req);
    if (sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) < 0) {
        perror("idapply: send");
        close(fd);
        return 2;
    }
    // The request text is GBK, so it is converted to UTF-8 for the terminal.
    printf("sent %zu bytes to %s:%u\n%s", text.size(), host.c_str(), port, GbkToUtf8(text).c_str());

    int replies = 0;
    // The deadline is fixed once, so answers do not extend the wait; each poll gets only the time
    // that is left.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        // The wait also ends on a poll error, not only on timeout.
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        std::string text;
        sockaddr_in from{};
        bool broadcast = false;
        // A datagram that ReceiveAnswer rejects is not counted and does not end the wait.
        if (!ReceiveAnswer(fd, text, from, broadcast)) {
            continue;
        }
        char address[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &from.sin_addr, address, sizeof(address));
        ++replies;
        printf("\nanswer %d (%s) from %s:%u, %zu bytes:\n%s", replies, broadcast ? "broadcast" : "unicast", address,
               ntohs(from.sin_port), text.size(), GbkToUtf8(text).c_str());
        IdApplyReply reply;
        // Answers that do not parse are still counted in replies; only parsed ones print their
        // fields.
        if (ParseIdApplyReply(text.c_str(), reply) == 0) {
            printf("SERIALID   %s\nTYPE       %s\nidentity   %s\n", GbkToUtf8(reply.serial).c_str(), reply.type.c_str(),
                   GbkToUtf8(DecodeHex(reply.serialData)).c_str());
        } else {
            printf("(not an ID-apply answer)\n");
        }
    }
    close(fd);
    // No answer at all exits with 1, which tells it apart from a socket error (2).
    if (replies == 0) {
        printf("no answer within %d ms\n", waitMs);
        return 1;
    }
    return 0;
}

// Runs the closed-loop test and prints its totals. Returns 2 when it could not run and 1 when any
// check fails.
int Load(const LoadOptions& o)
{
    LoadResult r;
    if (RunLoad(o, r) != 0) {
        return 2;
    }
    printf("cameras %d, concurrency %d, type %s, %s:%u\n", o.cameras, o.concurrency, o.type.c_str(), o.host.c_str(),
           o.port);
    printf("requests sent       %ld (%ld sent again after a time-out)\n", r.requests, r.retries);
    // The rates are guarded so a zero duration prints 0 instead of dividing by zero.
    printf("answers             %ld in %.2f s (%.0f answers/s)\n", r.answered, r.seconds,
           r.seconds > 0 ? static_cast<double>(r.answered) / r.seconds : 0);
    printf("new hand-outs       %ld (%.0f hand-outs/s)\n", r.newHandOuts,
           r.seconds > 0 ? static_cast<double>(r.newHandOuts) / r.seconds : 0);
    printf("second requests     %ld\n", r.reasks);
    printf("latency ms          p50 %.2f  p99 %.2f  max %.2f\n", r.p50Ms, r.p99Ms, r.maxMs);
    printf("unanswered cameras  %ld\n", r.unanswered);
    printf("duplicate identities %ld\n", r.duplicates);
    printf("changed on re-ask   %ld\n", r.changed);
    printf("wrong TYPE          %ld\n", r.wrongType);
    // All four counts must be zero for the run to pass.
    const bool ok = r.duplicates == 0 && r.changed == 0 && r.wrongType == 0 && r.unanswered == 0;
    printf("%s\n", ok ? "checks passed" : "CHECKS FAILED");
    return ok ? 0 : 1;
}

// Returns 0 only when nothing was lost and every answer carried the requested TYPE, and 2 when the
// run could not start.
int Steady(const SteadyLoadOptions& o)
{
    SteadyLoadResult r;
    if (RunSteadyLoad(o, r) != 0) {
        return 2;
    }
    printf("rate %.1f/s for %.1f s from %d sockets, type %s, %s:%u\n", o.rate, o.seconds, o.senders, o.type.c_str(),
           o.host.c_str(), o.port);
    printf("requests sent       %ld\n", r.sent);
    printf("answers             %ld in %.2f s\n", r.answered, r.seconds);
    printf("latency ms          p50 %.2f  p99 %.2f  max %.2f\n", r.p50Ms, r.p99Ms, r.maxMs);
    printf("lost                %ld (no answer within %d ms)\n", r.lost, o.lostAfterMs);
    printf("wrong TYPE          %ld\n", r.wrongType);
    return r.lost == 0 && r.wrongType == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char* argv[])
{
    // When this returns true, the program ends with 0 before any other argument is parsed.
    if (AnswerVersionOrHelp(argc, argv, "idapply", Usage)) {
        return 0;
    }
    std::string host = "127.0.0.1";
    int port = 3003;
    int localPort = 0;
    int waitMs = 2000;
    // Defaults for the single-request mode; the UUID is empty unless --uuid is given.
    IdApplyRequest req{"IPC", "SN0000000001", "", "TUYA"};
    LoadOptions load;
    // The default prefix includes the current time in seconds, so serials differ between runs
    // started in different seconds. Both load modes share it.
    load.serialPrefix = "LOAD" + std::to_string(time(nullptr)) + "-";
    bool loadMode = false;
    SteadyLoadOptions steady;
    steady.serialPrefix = load.serialPrefix;
    bool steadyMode = false;

    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument by advancing i. A flag given last with no value prints usage and
        // exits with 2.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                Usage(stderr);
                exit(2);
            }
            return argv[++i];
        };
        if (a == "--host") {
            host = value();
        } else if (a == "--port") {
            // atoi gives 0 for text that is not a number; the range check below rejects port 0,
            // while local port 0 stays valid and means any port.
            port = atoi(value());
        } else if (a == "--local-port") {
            localPort = atoi(value());
        } else if (a == "--type") {
            req.type = value();
        } else if (a == "--serial") {
            // Serial, UUID and device type go into the request as GBK, the encoding of the wire
            // text.
            req.serial = Utf8ToGbk(value());
        } else if (a == "--uuid") {
            req.uuid = Utf8ToGbk(value());
        } else if (a == "--device-type") {
            req.deviceType = Utf8ToGbk(value());
        } else if (a == "--wait") {
            waitMs = atoi(value());
        } else if (a == "--load") {
            // --load both selects the mode and sets the number of cameras.
            loadMode = true;
            load.cameras = atoi(value());
        } else if (a == "--concurrency") {
            load.concurrency = atoi(value());
        } else if (a == "--reask") {
            load.reaskPercent = atoi(value());
        } else if (a == "--prefix") {
            load.serialPrefix = value();
            // The prefix is copied to both option sets, so it applies to whichever mode runs.
            steady.serialPrefix = load.serialPrefix;
        } else if (a == "--rate") {
            // --rate selects steady mode, which wins when --load is also given because it is
            // checked first below.
            steadyMode = true;
            steady.rate = atof(value());
        } else if (a == "--seconds") {
            steady.seconds = atof(value());
        } else if (a == "--senders") {
            steady.senders = atoi(value());
        } else if (a == "--lost-after") {
            steady.lostAfterMs = atoi(value());
        } else if (a == "--timeout") {
            load.timeoutMs = atoi(value());
        } else {
            Usage(stderr);
            return 2;
        }
    }
    // The ports are checked for every mode, although only the single request uses localPort.
    if (port <= 0 || port > 65535 || localPort < 0 || localPort > 65535) {
        Usage(stderr);
        return 2;
    }
    if (steadyMode) {
        // Rejects settings RunSteadyLoad cannot use or that would exhaust sockets: at most 1000
        // senders, a rate up to 100000 per second, and a loss time of at least 1 ms.
        if (steady.rate <= 0 || steady.rate > 100000 || steady.seconds < 0 || steady.senders < 1 ||
            steady.senders > 1000 || steady.lostAfterMs < 1) {
            Usage(stderr);
            return 2;
        }
        steady.host = host;
        steady.port = static_cast<uint16_t>(port);
        // --type applies to every mode through req.type.
        steady.type = req.type;
        return Steady(steady);
    }
    if (loadMode) {
        load.host = host;
        load.port = static_cast<uint16_t>(port);
        load.type = req.type;
        return Load(load);
    }
    // Without --load or --rate, one request is sent.
    return SendOne(host, static_cast<uint16_t>(port), static_cast<uint16_t>(localPort), req, waitMs);
}
