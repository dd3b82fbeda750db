// benchmate-idd: the P2P ID and MAC address services without a display, for a server in the
// factory rack and for automated tests. Same core, same files and same debug log as the station.
//
//   benchmate-idd [--documents DIR] [--p2p-port 3003] [--mac-port 3004] [--no-p2p] [--no-mac]
//
// Port 0 takes any free port; the port is printed ("... listening on UDP port N").
// Pools and histories live in <documents>/crv/db, where <documents> is --documents, else
// $BENCHMATE_DOCUMENTS, else the user's documents folder; or in the factory's shared pool when
// [Pool] Url or BENCHMATE_POOL_URL names one. Log pane lines go to standard output.
// SIGINT and SIGTERM stop both services and end the process.
#include "app/BenchmateApp.h"
#include "app/ConfigIni.h"
#include "app/PoolSetting.h"
#include "app/ProgramVersion.h"
#include "app/TextCodec.h"
#include "idservice/CMacService.h"
#include "idservice/CP2pIdService.h"
#include "storage/StorageSite.h"
#include "tools/idd/DaemonLoop.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <memory>
#include <string>

namespace {

void Usage(FILE* to)
{
    fputs("usage: benchmate-idd [--documents DIR] [--p2p-port PORT] [--mac-port PORT] [--no-p2p] [--no-mac]\n"
          "       benchmate-idd --help | --version\n",
          to);
}

bool ParsePort(const char* text, uint16_t& port)
{
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < 0 || v > 65535) {
        return false;
    }
    port = static_cast<uint16_t>(v);
    return true;
}

void PrintPaneLine(const char* service, const std::string& line)
{
    printf("[%s] %s\n", service, GbkToUtf8(line).c_str());
    fflush(stdout);
}

} // namespace

int main(int argc, char* argv[])
{
    if (AnswerVersionOrHelp(argc, argv, "benchmate-idd", Usage)) {
        return 0;
    }
    uint16_t p2pPort = CP2pIdService::kDefaultPort;
    uint16_t macPort = CMacService::kDefaultPort;
    bool runP2p = true;
    bool runMac = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--documents" && hasValue) {
            setenv("BENCHMATE_DOCUMENTS", argv[++i], 1);
        } else if (a == "--p2p-port" && hasValue && ParsePort(argv[i + 1], p2pPort)) {
            ++i;
        } else if (a == "--mac-port" && hasValue && ParsePort(argv[i + 1], macPort)) {
            ++i;
        } else if (a == "--no-p2p") {
            runP2p = false;
        } else if (a == "--no-mac") {
            runMac = false;
        } else {
            Usage(stderr);
            return 2;
        }
    }
    if (!runP2p && !runMac) {
        Usage(stderr);
        return 2;
    }

    // Every storage call opens and closes its files, allocating and freeing SQLite's page cache
    // each time; without a high trim threshold glibc hands that memory back to the system
    // after every call, and the shrink costs a TLB flush on every core (a third fewer
    // hand-outs per second).
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    // A batch's records (4.5 KB each) are a few hundred KB: below this they come from the heap
    // instead of a mapping made and unmade for every batch.
    mallopt(M_MMAP_THRESHOLD, 16 << 20);

    DaemonLoop loop; // before any thread, so that every thread leaves SIGINT and SIGTERM to it
    CBenchmateApp& app = AfxGetBenchmateApp();
    app.SetUpFolders();
    app.StartToolLog("benchmate-idd");
    app.WriteLog("started, working folder %s", app.m_workingFolder.c_str());
    const StorageSite site =
        WithPool(StorageSiteIn(app.m_workingFolder, std::make_shared<DebugLogSink>(app.DebugLog())),
                 ReadPoolSetting(CConfigIni::ForFolders(app.m_programFolder, app.m_workingFolder)));

    int status = 0;
    {
        std::unique_ptr<CP2pIdService> p2p;
        std::unique_ptr<CMacService> mac;
        if (runP2p) {
            p2p = std::make_unique<CP2pIdService>(loop, site);
            p2p->Pane().onLine = [](const std::string& line) { PrintPaneLine("P2P", line); };
            p2p->InitStorage();
            if (p2p->StartService(p2pPort) != 0) {
                status = 1;
            } else {
                printf("P2P ID service listening on UDP port %u\n", p2p->Port());
            }
        }
        if (runMac && status == 0) {
            mac = std::make_unique<CMacService>(loop, site);
            mac->Pane().onLine = [](const std::string& line) { PrintPaneLine("MAC", line); };
            mac->InitStorage();
            if (mac->StartService(macPort) != 0) {
                status = 1;
            } else {
                printf("MAC address service listening on UDP port %u\n", mac->Port());
            }
        }
        fflush(stdout);
        if (status == 0) {
            int sig = loop.Run();
            printf("stopping (%s)\n", sig > 0 ? strsignal(sig) : "wait failed");
            fflush(stdout);
            status = sig > 0 ? 0 : 1;
        }
        if (p2p) {
            p2p->StopService();
        }
        if (mac) {
            mac->StopService();
        }
        loop.Discard();
    }
    app.WriteLog("stopped");
    app.StopDebugLog();
    return status;
}
