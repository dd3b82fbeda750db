// The test cloud as a program, for the demo and end-to-end tests:
//   fakecloud [--host 127.0.0.1] [--port 0] [--accounts FILE] [--reports FILE]
//             [--client-id ID] [--client-secret SECRET] [--fault none|expired|500|notjson|slow]
//             [--slow-ms N] [--tls]
// Prints "fakecloud listening on <base URL>" once it accepts connections and runs until
// SIGINT or SIGTERM. While it runs, POST /fakecloud/fault with a fault name changes the fault
// and GET /fakecloud/reports lists the accepted reports.
#include "tools/fakecloud/FakeCloud.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int Usage()
{
    std::fprintf(
        stderr, "usage: fakecloud [--host H] [--port P] [--accounts FILE] [--reports FILE] [--client-id ID]\n"
                "                 [--client-secret S] [--fault none|expired|500|notjson|slow] [--slow-ms N] [--tls]\n");
    return 2;
}

} // namespace

int main(int argc, char* argv[])
{
    std::string host = "127.0.0.1";
    int port = 0;
    bool tls = false;
    int slowMs = 3000;
    FakeCloud::Fault fault = FakeCloud::Fault::None;
    std::string clientId = FakeCloud::kClientId;
    std::string clientSecret = FakeCloud::kClientSecret;
    FakeCloud cloud;

    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "--tls") {
            tls = true;
            continue;
        }
        if (value == nullptr) {
            return Usage();
        }
        ++i;
        if (arg == "--host") {
            host = value;
        } else if (arg == "--port") {
            port = std::atoi(value);
        } else if (arg == "--accounts") {
            if (cloud.LoadAccounts(value) < 0) {
                std::fprintf(stderr, "fakecloud: cannot read %s\n", value);
                return 1;
            }
        } else if (arg == "--reports") {
            cloud.SetReportFile(value);
        } else if (arg == "--client-id") {
            clientId = value;
        } else if (arg == "--client-secret") {
            clientSecret = value;
        } else if (arg == "--fault") {
            if (!FakeCloud::ParseFault(value, fault)) {
                return Usage();
            }
        } else if (arg == "--slow-ms") {
            slowMs = std::atoi(value);
        } else {
            return Usage();
        }
    }
    cloud.SetClient(clientId, clientSecret);
    cloud.SetFault(fault, slowMs);

    // The signals are taken by sigwait below, not by a handler on some server thread.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    if (cloud.Start(host, port, tls) < 0) {
        std::fprintf(stderr, "fakecloud: cannot listen on %s:%d\n", host.c_str(), port);
        return 1;
    }
    std::printf("fakecloud listening on %s\n", cloud.BaseUrl().c_str());
    std::fflush(stdout);

    int sig = 0;
    sigwait(&signals, &sig);
    cloud.Stop();
    return 0;
}
