// Station-side cost of live video: N camsim cameras streaming to N players.
//   bench_streams [--count 36] [--size 320x180] [--fps 10] [--seconds 20] [--ip 127.0.1.10] [--camsim PATH]
// Starts camsim as a child process, pulls every stream with the stream client, decodes and
// converts each picture with the player into a counting sink, and prints the CPU time of this
// process (client + decoding + conversion) and of camsim over the measured interval.

#include "app/ChildProcess.h"
#include "sdk/TqNetSdkCodes.h"
#include "sdk/TqPlayer.h"
#include "sdk/TqRtspClientLib.h"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Per-stream counters written by the library callbacks. Viewers are held by unique_ptr, so the
// pointer handed to the client and to the frame sink stays valid while the viewers vector grows.
struct Viewer {
    int player = 0;
    // Atomic because the main thread sums it while the callbacks are still counting.
    std::atomic<long> pictures{0};
    std::atomic<long> audioFrames{0};
};

// The stream description arrives as its own kind and sets up the decoders. Every other kind is a
// frame for the player, and any kind other than TQ_DATA_VIDEO_FRAME is decoded as audio.
int OnData(int, int kind, const unsigned char* data, int size, const TQ_FRAME_INFO* info)
{
    // context carries the Viewer passed as the last argument of RealPlay.
    auto* v = static_cast<Viewer*>(info->context);
    if (kind == TQ_DATA_STREAM_DESC) {
        TQ_STREAM_DESC desc;
        // The bytes are copied into a local struct rather than cast, so its fields are read at
        // their own alignment.
        std::memcpy(&desc, data, sizeof desc);
        // The decode mode is set before the decoders are set up. Audio gets a decoder only when
        // the description reports audio.
        TQ_PLAYER_SetDecodeMode(v->player, TQ_DECODE_HARDWARE);
        TQ_PLAYER_SetupDecoder(v->player, TQ_MEDIA_VIDEO, &desc.video, sizeof desc.video, 0);
        if (desc.hasAudio)
            TQ_PLAYER_SetupDecoder(v->player, TQ_MEDIA_AUDIO, &desc.audio, sizeof desc.audio, 0);
        return 0;
    }
    // The frame header takes the client's flags and timestamp; its middle field stays zero.
    TQ_FRAME_HEADER header{info->flags, 0, info->timestamp};
    if (kind == TQ_DATA_AUDIO_FRAME)
        ++v->audioFrames;
    TQ_PLAYER_DecodeFrame(v->player, kind == TQ_DATA_VIDEO_FRAME ? TQ_MEDIA_VIDEO : TQ_MEDIA_AUDIO, data, size, &header,
                          sizeof header);
    return 0;
}

void OnPicture(void*, const uint8_t*, int, int, int, int, void* user)
{
    // Runs once per decoded and converted picture; user is the Viewer registered with
    // TQ_PLAYER_SetFrameSink.
    ++static_cast<Viewer*>(user)->pictures;
}

double SelfCpuSeconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    // Covers user and system time of every thread in this process. For example, 3 s + 250000 µs of
    // user time and 1 s + 500000 µs of system time give 4.75 s.
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double ChildCpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Splitting starts after the last ')' because the command name may contain spaces. close + 2
    // skips the ')' and the space, so fields[0] is the state field.
    auto close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::vector<std::string> fields;
    std::string f;
    for (size_t i = close + 2; i < stat.size(); ++i) {
        if (stat[i] == ' ') {
            fields.push_back(f);
            f.clear();
        } else {
            f += stat[i];
        }
    }
    // Ticks become seconds through the tick rate: at 100 ticks per second, 250 utime ticks plus 50
    // stime ticks give 3.0 s.
    if (fields.size() < 13)
        return 0;
    // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
    return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / sysconf(_SC_CLK_TCK);
}

std::string NthAddress(const std::string& first, int n)
{
    in_addr a{};
    inet_pton(AF_INET, first.c_str(), &a);
    a.s_addr = htonl(ntohl(a.s_addr) + n);
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

std::string DefaultCamsim(const char* argv0)
{
    // /x/bench/bench_streams gives /x/bench/../camsim/camsim, and argv[0] is used when
    // /proc/self/exe can't be read. readlink doesn't terminate the buffer, so only n bytes are
    // taken.
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, n) : std::string(argv0);
    dir = dir.substr(0, dir.rfind('/'));
    return dir + "/../camsim/camsim";
}

} // namespace

int main(int argc, char** argv)
{
    int count = 36;
    std::string size = "320x180";
    int fps = 10;
    int seconds = 20;
    std::string firstIp = "127.0.1.10";
    std::string camsim = DefaultCamsim(argv[0]);
    // Options come in name/value pairs. A trailing name without a value is ignored, and an unknown
    // name exits with 2.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--count")
            count = std::atoi(argv[i + 1]);
        else if (a == "--size")
            size = argv[i + 1];
        else if (a == "--fps")
            fps = std::atoi(argv[i + 1]);
        else if (a == "--seconds")
            seconds = std::atoi(argv[i + 1]);
        else if (a == "--ip")
            firstIp = argv[i + 1];
        else if (a == "--camsim")
            camsim = argv[i + 1];
        else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return 2;
        }
    }
    // Values out of range exit with 2 and print nothing.
    if (count < 1 || count > 64 || seconds < 1 || fps < 1)
        return 2;

    std::string countText = std::to_string(count);
    std::string fpsText = std::to_string(fps);
    CChildProcess camsimProcess;
    if (!camsimProcess.Start({camsim, "--count", countText, "--ip", firstIp, "--size", size, "--fps", fpsText},
                             {.output = ChildStream::Inherit, .error = ChildStream::Inherit})) {
        std::fprintf(stderr, "camsim: cannot start %s\n", camsim.c_str());
        return 2;
    }
    const pid_t child = camsimProcess.Pid();
    // Gives camsim time to open its ports before the clients connect.
    std::this_thread::sleep_for(std::chrono::seconds(2));

    TQ_PLAYER_Init();
    TQ_RTSP_CLINET_LIB_InitLib();
    std::vector<std::unique_ptr<Viewer>> viewers;
    // Sized up front so &windows[i] never moves; the address of that handle is what ties each
    // frame sink to the player created on it.
    std::vector<int> windows(count);
    for (int i = 0; i < count; ++i) {
        auto v = std::make_unique<Viewer>();
        TQ_PLAYER_SetFrameSink(&windows[i], &OnPicture, v.get());
        v->player = TQ_PLAYER_CreatePlayer(&windows[i]);
        // Stream i connects to the i-th address after --ip, on port 8554, using the default login.
        TQ_RTSP_CLINET_LIB_RealPlay(NthAddress(firstIp, i).c_str(), 0, 1, TQ_DEFAULT_USER, TQ_DEFAULT_PASSWORD, 1, 8554,
                                    &OnData, v.get());
        viewers.push_back(std::move(v));
    }
    // Let every stream open and settle before measuring.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    // Pictures decoded during warm-up are summed here and subtracted later, so only the measured
    // interval counts.
    long pictures0 = 0;
    for (auto& v : viewers)
        pictures0 += v->pictures;
    double self0 = SelfCpuSeconds();
    double child0 = ChildCpuSeconds(child);
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // Wall time is measured rather than assumed, so oversleeping does not inflate the rates.
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double self = SelfCpuSeconds() - self0;
    double sim = ChildCpuSeconds(child) - child0;
    long pictures = -pictures0;
    int streaming = 0;
    for (auto& v : viewers) {
        pictures += v->pictures;
        // A stream counts as delivering if it produced any picture since it started, warm-up
        // included.
        streaming += v->pictures > 0;
    }

    // Streams stop before the players are released because OnData feeds arriving frames to those
    // players. camsim is terminated and reaped last.
    TQ_RTSP_CLINET_LIB_StopAllRealPlay();
    TQ_PLAYER_ReleaseAll();
    TQ_RTSP_CLINET_LIB_ReleaseLib();
    camsimProcess.Signal(SIGTERM);
    camsimProcess.Wait();

    std::printf("streams: %d of %d delivering pictures, %s at %d fps, %.1f s measured\n", streaming, count,
                size.c_str(), fps, wall);
    std::printf("pictures decoded and converted: %.1f per second (%.1f per stream)\n", pictures / wall,
                pictures / wall / count);
    // 4.0 s of CPU over 20 s of wall time is 20 % of one core, or about 0.56 % per stream with 36
    // streams.
    std::printf("station side (client + decoding + conversion): %.1f %% of one core, %.2f %% per stream\n",
                100 * self / wall, 100 * self / wall / count);
    std::printf("camsim (%d cameras, encoding): %.1f %% of one core\n", count, 100 * sim / wall);
    // Exits with 1 when any stream never delivered a picture.
    return streaming == count ? 0 : 1;
}
