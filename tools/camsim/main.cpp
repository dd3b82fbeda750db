// camsim: a fleet of simulated cameras on loopback addresses, for the station's demo and tests.

#include "tools/camsim/CamSimConfig.h"
#include "tools/camsim/CamSimFleet.h"
#include "tools/camsim/RtspServer.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// Set by the signal handler and polled by main's wait loop; sig_atomic_t makes the store from
// inside a handler well defined.
volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int)
{
    g_stop = 1;
}

void Usage(FILE* to)
{
    std::fprintf(to, "usage: camsim (--config FILE | --count N [--ip FIRST] [--shared]) [--verbose]\n"
                     "  --config FILE  fleet file (an example: /usr/share/benchmate/fleet-demo.xml)\n"
                     "  --count N      N generated cameras at FIRST, FIRST+1, ... (127.0.0.10)\n"
                     "  --shared       all generated cameras at FIRST, as from the factory\n"
                     "  --protocols P  generated cameras speak native, onvif or both (native)\n"
                     "  --no-rtsp      no video streams\n"
                     "  --size WxH     picture size of the streams (320x180)\n"
                     "  --fps N        frame rate of the streams (10)\n"
                     "  --verbose      each request and answer on standard output\n"
                     "       camsim --help | --version\n");
}

} // namespace

int main(int argc, char** argv)
{
    // camsim stands apart from the station's own folders, so it answers these itself.
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        Usage(stdout);
        return 0;
    }
    // Recognised only as the first argument; anywhere else --help, -h or --version falls into the
    // usage error below.
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("camsim %s\n", BM_VERSION);
        return 0;
    }
    std::string configPath;
    int count = 0;
    std::string firstIp = "127.0.0.10";
    bool shared = false;
    bool verbose = false;
    bool noRtsp = false;
    std::string protocols = "native";
    int width = 0;
    int height = 0;
    int fps = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--config" && i + 1 < argc) {
            configPath = argv[++i];
        } else if (a == "--count" && i + 1 < argc) {
            // atoi gives 0 for text that is not a number, and the count check below turns 0 into a
            // usage error.
            count = std::atoi(argv[++i]);
        } else if (a == "--ip" && i + 1 < argc) {
            firstIp = argv[++i];
        } else if (a == "--shared") {
            shared = true;
        } else if (a == "--verbose") {
            verbose = true;
        } else if (a == "--size" && i + 1 < argc && std::sscanf(argv[i + 1], "%dx%d", &width, &height) == 2) {
            ++i;
        } else if (a == "--fps" && i + 1 < argc) {
            fps = std::atoi(argv[++i]);
        } else if (a == "--protocols" && i + 1 < argc) {
            protocols = argv[++i];
            if (protocols != "native" && protocols != "onvif" && protocols != "both") {
                Usage(stderr);
                return 2;
            }
        } else if (a == "--no-rtsp") {
            noRtsp = true;
        } else {
            Usage(stderr);
            return 2;
        }
    }
    CamSimConfig config;
    // A fleet file takes precedence, so with --config the options --count, --ip, --shared and
    // --protocols have no effect.
    if (!configPath.empty()) {
        std::string error;
        if (!LoadCamSimConfig(configPath, config, error)) {
            std::fprintf(stderr, "camsim: %s\n", error.c_str());
            return 1;
        }
    } else if (count > 0 && count <= 1000) {
        config = MakeFleet(count, firstIp, shared);
        for (auto& cam : config.cameras) {
            cam.native = protocols != "onvif";
            cam.onvif = protocols != "native";
        }
    } else {
        Usage(stderr);
        return 2;
    }
    if (noRtsp)
        config.rtsp = false;
    // Sizes above 4096 and frame rates above 60 are ignored without a message, and the
    // configuration's own values stay.
    if (width > 0 && height > 0 && width <= 4096 && height <= 4096) {
        config.width = width;
        config.height = height;
    }
    if (fps > 0 && fps <= 60)
        config.fps = fps;

    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);

    RtspServer rtsp(config);
    // If GStreamer cannot start, the fleet runs without streams instead of failing.
    if (config.rtsp && !rtsp.Start())
        config.rtsp = false;
    CamSimFleet fleet(config);
    if (config.rtsp)
        fleet.SetPresenceListener([&rtsp](int index, const std::string& ip) { rtsp.Serve(index, ip); });
    // Lines print only with --verbose, but stdout is flushed either way.
    fleet.SetLog([verbose](const std::string& line) {
        if (verbose)
            std::fprintf(stdout, "camsim: %s\n", line.c_str());
        std::fflush(stdout);
    });
    fleet.Start();
    std::printf("camsim: %d cameras, search port %u, control port %u, RTSP port %u%s, WS-Discovery port %u\n",
                fleet.Count(), config.searchPort, config.controlPort, config.rtspPort,
                config.rtsp ? "" : " (no streams)", config.discoveryPort);
    for (int i = 0; i < fleet.Count(); ++i) {
        const SimCameraConfig& cam = config.cameras[i];
        std::string faces = cam.native ? "native" : "";
        if (cam.onvif)
            faces += std::string(cam.native ? " + " : "") + "ONVIF http://" + cam.ip + ":" +
                     std::to_string(OnvifPortOf(config, i)) + "/onvif/device_service";
        std::printf("camsim:   %s at %s (%s)\n", cam.serial.c_str(), cam.ip.c_str(), faces.c_str());
    }
    std::fflush(stdout);
    // pause() returns after each handled signal, and the loop checks g_stop again, so only SIGINT
    // or SIGTERM ends the wait.
    while (!g_stop)
        pause();
    // The fleet stops first because its presence listener calls into the RTSP server by reference.
    fleet.Stop();
    rtsp.Stop();
    return 0;
}
