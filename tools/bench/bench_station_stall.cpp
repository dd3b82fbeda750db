// Whether the station's UI thread stalls under a hard line. The whole station in one process
// (main window offscreen, test run, live video, P2P ID service, cloud client), with camsim in
// process: N streaming cameras at one factory address, a mute device that answers the search
// but never a factory-mode request or an address change, a camera whose Wi-Fi scan finds no access point, 4G cameras
// whose reports the test cloud answers only after a delay. "自动修改IP" on; the test run starts at once. Measured from
// the start of the run: the gaps of the UI thread's event loop (a 10 ms timer) and the answer time of ID requests that
// new cameras send to the P2P service at a steady rate.
//   bench_station_stall [--seconds 60] [--cameras 36] [--four-g 2] [--cloud-delay-ms 5000]
//                       [--rate 20] [--senders 4] [--size 320x180] [--fps 10] [--camsim-nice 10]
//                       [--stacks MS] [--id-p99-goal 50]
// --camsim-nice N: the simulated cameras' threads run at nice N (0 = as the station's).
// --stacks MS: sample the UI thread's stack while its loop is MS late or more and print where
// those samples were (to find what a gap is made of).
// --id-p99-goal MS: the goal for the ID answers' p99.
// A slow disk: preload the slow-sync library (tools/bench/SlowSync.c), which makes every sync
// in the station's database folder wait first:
//   BM_SLOW_SYNC_MS=150 BM_SLOW_SYNC_PATH=/crv/db LD_PRELOAD=build/tools/bench/libbm_slowsync.so \
//     build/tools/bench/bench_station_stall --id-p99-goal 200
// Everything lives on a loopback network of its own (127.x.y.0/24) and in a temporary
// documents folder; the P2P service and the test cloud listen on free ports.
// Exit status: 0 every goal met (longest gap under 100 ms, ID answers p99 under 50 ms or the
// goal given, with none lost, every window with a picture at the end), 1 a goal missed,
// 2 usage, 3 the run could not be made or did not end in time.

#include "app/BenchmateApp.h"
#include "app/ConfigFile.h"
#include "app/Prompt.h"
#include "app/ui/QtText.h"
#include "cloud/CCloudService.h"
#include "cloud/CloudAnswer.h"
#include "idservice/ui/CDialogP2PIDServer.h"
#include "sdk/TqNetSdkCodes.h"
#include "station/CBenchmateDlg.h"
#include "station/CWndCtrl.h"
#include "station/CWndManage.h"
#include "station/MediaLibs.h"
#include "station/NetSdkCameraSdk.h"
#include "station/WindowModes.h"
#include "storage/CMyDataInfP2p.h"
#include "tools/bench/BenchFolder.h"
#include "tools/bench/StallSampler.h"
#include "tools/camsim/CamSimFleet.h"
#include "tools/camsim/RtspServer.h"
#include "tools/fakecloud/FakeCloud.h"
#include "tools/idapply/Percentile.h"
#include "tools/idapply/SteadyLoad.h"

#include <QApplication>
#include <QEventLoop>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTuya = 5;
constexpr int kHeartbeatMs = 10;

std::atomic<bool> g_interrupted{false};

void OnSignal(int)
{
    g_interrupted = true;
}

struct Options {
    int seconds = 60;
    int cameras = 36;
    int fourG = 2;
    int cloudDelayMs = 5000;
    double rate = 20;
    int senders = 4;
    int width = 320;
    int height = 180;
    int fps = 10;
    int stacksLateMs = 0;
    int camsimNice = 10;
    int idP99GoalMs = 50;
};

// Message boxes are kept, never shown: a box nobody closes would end the measurement.
class CountingPrompt : public IPrompt {
public:
    void Message(const std::string&, const std::string& text, Icon) override { shown.push_back(text); }
    bool AskYesNo(const std::string&, const std::string& text) override
    {
        shown.push_back(text);
        return false;
    }
    std::vector<std::string> shown; // GBK
};

// Ends the process when the run has not ended in time; the temporary folder goes with it.
class Watchdog {
public:
    Watchdog(std::chrono::seconds limit, std::string folder)
        : thread_([this, limit, folder = std::move(folder)] {
              std::unique_lock lock(mutex_);
              if (!done_.wait_for(lock, limit, [this] { return finished_; })) {
                  std::fprintf(stderr, "bench_station_stall: no end after %lld s, stopped by the watchdog\n",
                               static_cast<long long>(limit.count()));
                  std::error_code ec;
                  std::filesystem::remove_all(folder, ec);
                  _exit(3);
              }
          })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        done_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    std::thread thread_;
};

// Turns the UI thread's event loop for ms.
void Spin(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

bool SpinUntil(const std::function<bool()>& done, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (Clock::now() > deadline || g_interrupted) {
            return false;
        }
        Spin(50);
    }
    return true;
}

// A loopback network of this process's own (127.x.y.0), so parallel runs never meet.
std::string OwnLoopbackNet()
{
    const unsigned pid = static_cast<unsigned>(getpid());
    return "127." + std::to_string(1 + pid % 250) + "." + std::to_string((pid / 250) % 250) + ".";
}

double CpuSeconds()
{
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// What else the machine runs matters on two shared cores: the 1-minute load average.
std::string LoadAverage()
{
    std::FILE* f = std::fopen("/proc/loadavg", "r");
    double one = 0;
    const bool read = f != nullptr && std::fscanf(f, "%lf", &one) == 1;
    if (f != nullptr) {
        std::fclose(f);
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", one);
    return read ? text : "?";
}

// Every new hand-out waits for a synced commit: the median of 20 synced 4 KiB writes in the
// database folder, so that a slow disk is not read as a stalled station.
double SyncedWriteMs(const std::string& folder)
{
    const std::string path = folder + "/sync-probe";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return -1;
    }
    std::vector<double> ms;
    const std::string page(4096, 'x');
    for (int i = 0; i < 20; ++i) {
        const auto t = Clock::now();
        if (pwrite(fd, page.data(), page.size(), 0) != static_cast<ssize_t>(page.size()) || fdatasync(fd) != 0) {
            break;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    }
    close(fd);
    unlink(path.c_str());
    return ms.empty() ? -1 : Percentile(ms, 0.5);
}

// Gives every thread of the process but the caller the nice value; threads they start later
// inherit it. Returns how many were set.
int NiceOtherThreads(int nice)
{
    const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
    int set = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        const pid_t tid = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
        if (tid > 0 && tid != self && setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0) {
            ++set;
        }
    }
    return set;
}

void Usage()
{
    std::fprintf(stderr,
                 "usage: bench_station_stall [--seconds 60] [--cameras 36] [--four-g 2] [--cloud-delay-ms 5000]\n"
                 "                           [--rate 20] [--senders 4] [--size 320x180] [--fps 10] [--camsim-nice 10]\n"
                 "                           [--stacks MS] [--id-p99-goal 50]\n");
}

bool ParseOptions(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) {
            return false;
        }
        const char* v = argv[++i];
        if (a == "--seconds") {
            o.seconds = std::atoi(v);
        } else if (a == "--cameras") {
            o.cameras = std::atoi(v);
        } else if (a == "--four-g") {
            o.fourG = std::atoi(v);
        } else if (a == "--cloud-delay-ms") {
            o.cloudDelayMs = std::atoi(v);
        } else if (a == "--rate") {
            o.rate = std::atof(v);
        } else if (a == "--senders") {
            o.senders = std::atoi(v);
        } else if (a == "--size") {
            if (std::sscanf(v, "%dx%d", &o.width, &o.height) != 2) {
                return false;
            }
        } else if (a == "--fps") {
            o.fps = std::atoi(v);
        } else if (a == "--camsim-nice") {
            o.camsimNice = std::atoi(v);
            if (o.camsimNice < 0 || o.camsimNice > 19) {
                return false;
            }
        } else if (a == "--id-p99-goal") {
            o.idP99GoalMs = std::atoi(v);
            if (o.idP99GoalMs < 1) {
                return false;
            }
        } else if (a == "--stacks") {
            o.stacksLateMs = std::atoi(v);
            if (o.stacksLateMs < 1) {
                return false;
            }
        } else {
            return false;
        }
    }
    // The grid is the window mode of that many windows, one camera each.
    return o.seconds >= 5 && o.seconds <= 3600 && FindWindowMode(o.cameras) != nullptr && o.fourG >= 0 &&
           o.fourG + 1 < o.cameras && o.cloudDelayMs >= 0 && o.rate > 0 && o.rate <= 1000 && o.senders >= 1 &&
           o.senders <= 100 && o.width >= 16 && o.width <= 1920 && o.height >= 16 && o.height <= 1080 && o.fps >= 1 &&
           o.fps <= 30;
}

// The fleet: cameras 1..fourG report over 4G, the next one has Wi-Fi off and sees no access
// point, and a mute device at .9 answers the search before the cameras at .10 do, so it comes
// first in the search list, but never answers a factory-mode request or an address change.
CamSimConfig MakeLine(const Options& o, const std::string& net, std::string& muteSerial, int& noWifiCamera)
{
    CamSimConfig c = MakeFleet(o.cameras, net + "10", true);
    c.width = o.width;
    c.height = o.height;
    c.fps = o.fps;
    for (int i = 1; i <= o.fourG; ++i) {
        SimCameraConfig& cam = c.cameras[static_cast<size_t>(i)];
        cam.capabilities = "mobile_net";
        char iccid[32];
        std::snprintf(iccid, sizeof iccid, "898600000000000%05d", i);
        cam.iccid = iccid;
        cam.p2pId4g = cam.p2pId;
    }
    noWifiCamera = o.fourG + 1;
    SimCameraConfig& noWifi = c.cameras[static_cast<size_t>(noWifiCamera)];
    noWifi.wifiEnabled = false;
    noWifi.accessPoints.clear();

    SimCameraConfig mute = MakeFleet(1, net + "9", false).cameras[0];
    mute.serial = muteSerial = "MUTE000001";
    mute.p2pId = "MUTE-000001-ABCDE";
    mute.mute = true;
    mute.noStream = true;
    c.cameras.push_back(mute);
    return c;
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!ParseOptions(argc, argv, o)) {
        Usage();
        return 2;
    }
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }

    BenchFolder docs; // $BENCHMATE_DOCUMENTS
    // Set-up and tear-down take well under a minute; the answers still due get 10 s.
    Watchdog watchdog(std::chrono::seconds(o.seconds + 180), docs.Path());
    const std::string net = OwnLoopbackNet();
    setenv("BENCHMATE_STATION_ADDRESS", (net + "1").c_str(), 1);
    setenv("BM_NETSDK_SEARCH_TARGETS", (net + "1-254").c_str(), 1);

    QApplication qapp(argc, argv);
    CBenchmateApp& app = AfxGetBenchmateApp();
    app.SetUpFolders();
    StationConfig cfg;
    cfg.autoModifyIP = 1;
    cfg.audioTest = 1;
    cfg.autoReboot = 0;
    cfg.hwDecoder = 0;
    cfg.rows = FindWindowMode(o.cameras)->rows;
    cfg.cols = FindWindowMode(o.cameras)->cols;
    if (!SaveConfig(ConfigFilePath(app.m_workingFolder), cfg)) {
        std::fprintf(stderr, "bench_station_stall: cannot write config.xml\n");
        return 3;
    }

    // A pool with more Tuya IDs than the run asks for.
    {
        CMyDataInfP2p storage(docs.Site());
        const std::string pool = storage.GetAvailableDbPath(kTuya);
        storage.CheckAvailableDB(pool);
        const long entries = static_cast<long>(o.rate * o.seconds) + 1000;
        // FillDb takes the station's GBK text: the table is "可用".
        FillDb(pool, "INSERT INTO \"\xBF\xC9\xD3\xC3\" (P2PID, P2PDATA, ImportTime) WITH RECURSIVE c(i) AS "
                     "(SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " +
                         std::to_string(entries) +
                         ") SELECT printf('TUYA%08d', i), lower(hex(printf('TUYA%08d', i))), "
                         "'2026-01-01 00:00:00' FROM c");
    }

    std::string muteSerial;
    int noWifiCamera = -1;
    const CamSimConfig line = MakeLine(o, net, muteSerial, noWifiCamera);
    std::atomic<int> muteAsked{0};
    RtspServer rtsp(line);
    rtsp.SetLog([](const std::string& text, bool error) {
        if (error) {
            std::fprintf(stderr, "camsim: %s\n", text.c_str());
        }
    });
    if (!rtsp.Start()) {
        std::fprintf(stderr, "bench_station_stall: no RTSP server\n");
        return 3;
    }
    CamSimFleet fleet(line);
    fleet.SetPresenceListener([&rtsp](int index, const std::string& ip) { rtsp.Serve(index, ip); });
    fleet.SetLog([&](const std::string& text) {
        if (text == muteSerial + " is mute: request ignored") {
            ++muteAsked;
        }
    });
    fleet.Start();
    // The cameras' own work (36 encoders) runs on the cameras on a real line, not on the
    // station's cores: the simulator's threads, and every thread they start, yield to the station's.
    const int camsimThreads = NiceOtherThreads(o.camsimNice);

    FakeCloud cloudServer;
    cloudServer.AddAccount("factory01", "pw01");
    if (cloudServer.Start() <= 0) {
        std::fprintf(stderr, "bench_station_stall: the test cloud did not start\n");
        return 3;
    }
    CloudSettings cloudSettings;
    cloudSettings.baseUrl = cloudServer.BaseUrl();
    CCloudService cloud(cloudSettings, app.m_accessToken);
    {
        std::string answer;
        LoginOutcome login = EvaluateLogin(cloud.Login("factory01", "pw01", answer), answer);
        if (!login.loggedIn) {
            std::fprintf(stderr, "bench_station_stall: no login at the test cloud\n");
            return 3;
        }
        app.m_accessToken = login.accessToken;
    }
    // From now on every call, that is every report, is answered late.
    cloudServer.SetFault(FakeCloud::Fault::Slow, o.cloudDelayMs);

    CountingPrompt prompt;
    NetSdkCameraSdk sdk;
    RealMediaLibs media;
    auto dlg = std::make_unique<CBenchmateDlg>(app, sdk, media, &prompt, &cloud);
    dlg->resize(1920, 1080);
    dlg->show();

    // The P2P service as the operator starts it from its window, on a free port.
    dlg->OnSysCommand(CBenchmateDlg::IDM_P2P_SERVICE);
    CDialogP2PIDServer* p2p = dlg->P2pServiceDialog();
    p2p->SetServicePort(0);
    p2p->OnBnClickedStart();
    p2p->close();
    if (!p2p->Service().IsRunning()) {
        std::fprintf(stderr, "bench_station_stall: the P2P ID service did not start\n");
        return 3;
    }
    // Hand-outs wait for the legacy migration (nothing to migrate here).
    if (!SpinUntil([&] { return dlg->m_migrationRunning == 0; }, 30000)) {
        std::fprintf(stderr, "bench_station_stall: the legacy migration did not end\n");
        return 3;
    }

    // The UI thread's pulse: each gap between two ticks of a 10 ms timer, with its time.
    struct Gap {
        double ms;
        double at; // seconds from the start of the run
    };
    std::vector<Gap> gaps;
    gaps.reserve(static_cast<size_t>(o.seconds) * 1000 / kHeartbeatMs + 100);
    Clock::time_point runStart;
    Clock::time_point runEnd;
    Clock::time_point lastBeat;
    StallSampler sampler;
    QTimer heartbeat;
    heartbeat.setTimerType(Qt::PreciseTimer);
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        sampler.Beat();
        const Clock::time_point now = Clock::now();
        if (now > runStart && now <= runEnd) {
            gaps.push_back({std::chrono::duration<double, std::milli>(now - lastBeat).count(),
                            std::chrono::duration<double>(lastBeat - runStart).count()});
        }
        lastBeat = now;
    });

    SteadyLoadOptions load;
    load.port = p2p->Service().Port();
    load.type = "TUYA";
    load.serialPrefix = "STALL" + std::to_string(getpid()) + "-";
    load.rate = o.rate;
    load.seconds = o.seconds;
    load.senders = o.senders;
    load.lostAfterMs = 10000;
    SteadyLoadResult loaded;
    std::atomic<bool> stopLoad{false};
    std::atomic<bool> loadDone{false};
    int loadStatus = 0;

    const std::string loadBefore = LoadAverage();
    const double syncMs = SyncedWriteMs(docs.Site().dbFolder);
    runStart = Clock::now();
    runEnd = runStart + std::chrono::seconds(o.seconds);
    lastBeat = runStart;
    heartbeat.start(kHeartbeatMs);
    if (o.stacksLateMs > 0) {
        sampler.Start(o.stacksLateMs);
    }
    const double cpu0 = CpuSeconds();
    std::thread peer([&] {
        loadStatus = RunSteadyLoad(load, loaded, &stopLoad);
        loadDone = true;
    });
    static_cast<QPushButton*>(dlg->Item(CBenchmateDlg::IDC_BUTTON_START))->click();

    CWndManage* grid = dlg->Grid();
    const int windows = o.cameras;
    auto withPicture = [&] {
        int n = 0;
        for (int i = 0; i < windows; ++i) {
            n += grid->Window(i) != nullptr && grid->Window(i)->Video()->HasPicture();
        }
        return n;
    };
    double allStreamingAt = -1;
    while (Clock::now() < runEnd && !g_interrupted) {
        Spin(250);
        if (allStreamingAt < 0 && withPicture() == windows) {
            allStreamingAt = std::chrono::duration<double>(Clock::now() - runStart).count();
        }
    }
    const double wall = std::chrono::duration<double>(Clock::now() - runStart).count();
    const double cpu = CpuSeconds() - cpu0;
    if (g_interrupted) {
        stopLoad = true;
    }
    // The answers still due arrive while the station runs on.
    SpinUntil([&] { return loadDone.load(); }, load.lostAfterMs + 5000);
    stopLoad = true;
    peer.join();
    heartbeat.stop();
    sampler.Stop();

    const int pictures = withPicture();
    // Where a window stayed dark, its newest line says why.
    std::vector<std::string> darkWindows;
    for (int i = 0; i < windows; ++i) {
        CWndCtrl* w = grid->Window(i);
        if (w != nullptr && !w->Video()->HasPicture()) {
            QListWidgetItem* newest = w->StatusList()->item(0);
            darkWindows.push_back("window " + std::to_string(i + 1) + " without a picture: " +
                                  (newest != nullptr ? newest->text().toStdString() : std::string("(no line)")));
        }
    }
    int mutePlace = 0;
    const int listed = sdk.GetSearchIPCCount();
    for (int i = 0; i < listed; ++i) {
        IpcInfo info{};
        if (sdk.GetIPCInfo(i, &info) == 0 && muteSerial == info.serialNo) {
            mutePlace = i + 1;
        }
    }
    const long wifiScans = fleet.Camera(noWifiCamera).Requests(TQ_CMD_WIFI_SCAN);
    const size_t reports = cloudServer.Reports().size();

    static_cast<QPushButton*>(dlg->Item(CBenchmateDlg::IDC_BUTTON_STOP))->click();
    Spin(500);
    dlg->close();
    dlg.reset();
    fleet.Stop();
    rtsp.Stop();
    cloudServer.Stop();

    std::vector<double> gapMs;
    double stalledSeconds = 0;
    int over100 = 0;
    for (const Gap& g : gaps) {
        gapMs.push_back(g.ms);
        if (g.ms >= 100) {
            ++over100;
            stalledSeconds += g.ms / 1000;
        }
    }
    std::vector<Gap> longest = gaps;
    std::sort(longest.begin(), longest.end(), [](const Gap& a, const Gap& b) { return a.ms > b.ms; });
    longest.resize(std::min<size_t>(longest.size(), 5));
    const double maxGap = longest.empty() ? 0 : longest.front().ms;

    std::printf("station: %d cameras streaming %dx%d at %d fps, a mute device (place %d of %d in the search list), a "
                "camera without Wi-Fi, %d 4G cameras, test cloud answering "
                "each report after %d ms\n",
                o.cameras, o.width, o.height, o.fps, mutePlace, listed, o.fourG, o.cloudDelayMs);
    std::printf("simulator: %d threads at start, they and the threads they start at nice %d\n", camsimThreads,
                o.camsimNice);
    std::printf("run: %.1f s from the start of the test; windows with a picture %d of %d", wall, pictures, windows);
    if (allStreamingAt >= 0) {
        std::printf(" (all after %.1f s)\n", allStreamingAt);
    } else {
        std::printf(" (never all)\n");
    }
    std::printf(
        "load seen: %zu reports answered by the cloud, %d requests ignored by the mute device "
        "(factory mode, address change), %ld Wi-Fi scans of the camera without an access point, %d message boxes\n",
        reports, muteAsked.load(), wifiScans, static_cast<int>(prompt.shown.size()));
    for (const std::string& line : darkWindows) {
        std::printf("%s\n", line.c_str());
    }
    for (const std::string& text : prompt.shown) {
        std::printf("message box: %s\n", FromGbk(text).simplified().toStdString().c_str());
    }
    std::printf("UI thread (%d ms timer, %zu ticks of %d): longest gap %.0f ms, p99 %.1f ms, gaps of 100 ms or more %d "
                "(%.1f s in all)\n",
                kHeartbeatMs, gaps.size(), static_cast<int>(wall * 1000) / kHeartbeatMs, maxGap,
                Percentile(gapMs, 0.99), over100, stalledSeconds);
    std::printf("longest gaps:");
    for (const Gap& g : longest) {
        std::printf(" %.0f ms at %.1f s;", g.ms, g.at);
    }
    std::printf("\n");
    std::printf("ID requests (idapply steady, %.0f/s from %d sockets, new cameras): sent %ld, answered %ld, lost %ld; "
                "latency ms p50 %.2f p99 %.2f max %.2f\n",
                o.rate, o.senders, loaded.sent, loaded.answered, loaded.lost, loaded.p50Ms, loaded.p99Ms, loaded.maxMs);
    if (allStreamingAt >= 0) {
        // Start-up (address changes, logins, first reports) against the line running on.
        std::vector<double> laterGaps;
        int laterOver100 = 0;
        for (const Gap& g : gaps) {
            if (g.at >= allStreamingAt) {
                laterGaps.push_back(g.ms);
                laterOver100 += g.ms >= 100;
            }
        }
        std::vector<double> laterAnswers;
        for (const SteadyLoadResult::Answer& a : loaded.answers) {
            if (a.sentAt >= allStreamingAt) {
                laterAnswers.push_back(a.ms);
            }
        }
        std::printf("after all windows had a picture (%.1f s on): longest gap %.0f ms, p99 %.1f ms, gaps of 100 ms "
                    "or more %d; ID answers p99 %.2f ms, max %.2f ms\n",
                    allStreamingAt, Percentile(laterGaps, 1), Percentile(laterGaps, 0.99), laterOver100,
                    Percentile(laterAnswers, 0.99), Percentile(laterAnswers, 1));
    }
    const char* slowSync = std::getenv("BM_SLOW_SYNC_MS");
    std::printf("machine: process (station and camsim in one) CPU %.0f %% of one core; load average %s before, "
                "%s after; one synced 4 KiB write %.2f ms in the database folder%s%s%s\n",
                100 * cpu / wall, loadBefore.c_str(), LoadAverage().c_str(), syncMs,
                slowSync != nullptr ? " (slow-sync wait " : "", slowSync != nullptr ? slowSync : "",
                slowSync != nullptr ? " ms)" : "");
    if (o.stacksLateMs > 0) {
        sampler.Report(stdout, 40);
    }
    const bool gapMet = maxGap < 100;
    const bool idMet = loaded.lost == 0 && loaded.p99Ms < o.idP99GoalMs;
    // A station that never stalls but leaves a camera without a window has not passed either.
    const bool allMet = pictures == windows;
    std::printf("goals: longest gap under 100 ms %s; ID answers p99 under %d ms, none lost %s; every window with a "
                "picture %s\n",
                gapMet ? "met" : "MISSED", o.idP99GoalMs, idMet ? "met" : "MISSED", allMet ? "met" : "MISSED");
    if (g_interrupted) {
        std::printf("interrupted: the figures cover only part of the run\n");
    }
    if (loadStatus != 0 || g_interrupted) {
        return 3;
    }
    return gapMet && idMet && allMet ? 0 : 1;
}
