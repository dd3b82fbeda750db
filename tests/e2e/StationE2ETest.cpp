// The real station, offscreen, against a simulated fleet on loopback: six cameras at one factory
// address are moved to their windows' addresses, logged in, checked and shown live; and, with the
// address change off, three cameras keep their records while one reboots out of the search list.
#include "app/BenchmateApp.h"
#include "app/ui/QtText.h"
#include "camlib/netsdk/NetSdkTimings.h"
#include "cloud/CCloudService.h"
#include "cloud/CloudAnswer.h"
#include "sdk/TqNetSdk.h"
#include "station/CBenchmateDlg.h"
#include "station/CDevice.h"
#include "station/CDeviceChecks.h"
#include "station/CTestRun.h"
#include "station/CWndCtrl.h"
#include "station/CWndManage.h"
#include "station/MediaLibs.h"
#include "station/NetSdkCameraSdk.h"
#include "tests/support/ManualScheduler.h"
#include "tests/support/TempDir.h"
#include "tools/camsim/CamSimFleet.h"
#include "tools/camsim/RtspServer.h"
#include "tools/fakecloud/FakeCloud.h"

#include <QListWidget>
#include <QPushButton>
#include <QtTest>

#include "app/ConfigFile.h"
#include <QElapsedTimer>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <map>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// A loopback network of this process's own (127.x.y.0), so parallel runs never meet.
std::string OwnLoopbackNet()
{
    const unsigned pid = static_cast<unsigned>(getpid());
    return "127." + std::to_string(1 + pid % 250) + "." + std::to_string((pid / 250) % 250) + ".";
}

CamSimConfig SixCameras(const std::string& net)
{
    CamSimConfig c = MakeFleet(6, net + "10", true);
    c.rebootMs = 500;
    c.applyAddressMs = 50;
    c.cameras[0].deviceType = "NVS-IPCAM-2CHN-T200_V2.0";
    c.cameras[1].capabilities = "ptz,mobile_net";
    c.cameras[1].iccid = "89860000000000000011";
    c.cameras[1].p2pId4g = c.cameras[1].p2pId;
    c.cameras[2].capabilities = "dual4gswitch";
    c.cameras[2].iccidList = "89860000000000000022";
    c.cameras[2].p2pId4g = c.cameras[2].p2pId + "@001";
    c.cameras[2].noIccidAnswers = 1;
    c.cameras[3].audio = false;
    c.cameras[4].irCutMode = 0;
    c.cameras[5].irCutMode = 2;
    c.cameras[0].storage = {{"sd1", 1, "29760"}, {"usb", 0, "0"}};
    return c;
}

QStringList Lines(CWndCtrl* w)
{
    QStringList out;
    for (int i = w->StatusList()->count() - 1; i >= 0; --i) {
        out << w->StatusList()->item(i)->text();
    }
    return out;
}

bool Has(CWndCtrl* w, const QString& text)
{
    for (const QString& l : Lines(w)) {
        if (l.contains(text)) {
            return true;
        }
    }
    return false;
}

// The library keeps its search targets for the process: a case that narrows them gives the
// other cases theirs back.
struct OwnSearchTargets {
    bool set;
    explicit OwnSearchTargets(const std::string& targets) : set(TQ_NETSDK_IPC_SetSearchTargets(targets.c_str()) == 0) {}
    ~OwnSearchTargets() { TQ_NETSDK_IPC_SetSearchTargets("127.0.0.1-254"); }
};

// The operator's login at the test cloud; the token goes to the application object.
bool LogInToTestCloud(const CloudSettings& settings, CBenchmateApp& app)
{
    CCloudService service(settings, app.m_accessToken);
    std::string answer;
    LoginOutcome login = EvaluateLogin(service.Login("factory01", "pw01", answer), answer);
    app.m_accessToken = login.accessToken;
    return login.loggedIn;
}

// Values of one report body, as the test cloud recorded it.
std::string Field(const std::string& body, const std::string& key)
{
    const std::string open = "\"" + key + "\":\"";
    size_t p = body.find(open);
    if (p == std::string::npos) {
        return "<none>";
    }
    p += open.size();
    return body.substr(p, body.find('"', p) - p);
}

// Threads of this process without a name of their own: the station's libraries and the
// simulators name none, while Qt's and GLib's pools, which outlive any window, name theirs.
int UnnamedThreadCount()
{
    const std::string process = ReadFileBytes("/proc/self/comm");
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.' &&
                ReadFileBytes(std::string("/proc/self/task/") + e->d_name + "/comm") == process) {
                ++n;
            }
        }
        closedir(d);
    }
    return n;
}

} // namespace

class StationE2ETest : public QObject {
    Q_OBJECT

private slots:
    void thirtySixCameras();
    void sixCamerasThroughTheWholeTest()
    {
        TempDir docs;
        const std::string net = OwnLoopbackNet();
        qputenv("BENCHMATE_STATION_ADDRESS", QByteArray::fromStdString(net + "1"));
        qputenv("BM_NETSDK_SEARCH_TARGETS", QByteArray::fromStdString(net + "1-254"));
        OwnSearchTargets targets(net + "1-254");
        QVERIFY(targets.set);

        CamSimConfig config = SixCameras(net);
        RtspServer rtsp(config);
        QVERIFY(rtsp.Start());
        CamSimFleet fleet(config);
        fleet.SetPresenceListener([&rtsp](int index, const std::string& ip) { rtsp.Serve(index, ip); });
        fleet.Start();

        FakeCloud cloudServer;
        cloudServer.AddAccount("factory01", "pw01");
        QVERIFY(cloudServer.Start() > 0);

        CBenchmateApp app;
        app.m_workingFolder = docs.Path();
        CloudSettings cloudSettings;
        cloudSettings.baseUrl = cloudServer.BaseUrl();
        QVERIFY(LogInToTestCloud(cloudSettings, app));
        CCloudService cloud(cloudSettings, app.m_accessToken);
        app.m_autoModifyIP = 1;
        app.m_audioTest = 1;
        app.m_autoReboot = 0;
        app.m_hwDecoder = 0;
        NetSdkCameraSdk sdk;
        RealMediaLibs media;
        ScriptedPrompt prompt;
        auto dlg = std::make_unique<CBenchmateDlg>(app, sdk, media, &prompt, &cloud);
        dlg->resize(1280, 800);
        dlg->show();

        static_cast<QPushButton*>(dlg->Item(CBenchmateDlg::IDC_BUTTON_START))->click();
        CWndManage* grid = dlg->Grid();
        // windows fill in order with the next free address; which camera lands where is the
        // search list's order
        std::map<std::string, int> windowOf;
        for (int i = 0; i < 6; ++i) {
            QTRY_VERIFY_WITH_TIMEOUT(Has(grid->Window(i), QStringLiteral(u"请求视频流成功")), 40000);
            const QString ip = QString::fromStdString(net) + QString::number(201 + i);
            const std::string serial = dlg->Run().WindowSerial(i);
            windowOf[serial] = i;
            QVERIFY2(Has(grid->Window(i), QStringLiteral(":%1:%2").arg(ip, QString::fromStdString(serial))),
                     qPrintable(Lines(grid->Window(i)).join(QChar(10))));
            QVERIFY(Has(grid->Window(i), QStringLiteral(u"修改IP为") + ip));
            QVERIFY2(!Has(grid->Window(i), QStringLiteral(u"修改IP失败！")),
                     qPrintable(Lines(grid->Window(i)).join(QChar(10))));
            QVERIFY(Has(grid->Window(i), QStringLiteral(u"设备登录成功")));
        }
        QCOMPARE(windowOf.size(), size_t(6));
        auto window = [&](int camera) {
            return grid->Window(windowOf.at(config.cameras[static_cast<size_t>(camera)].serial));
        };
        QTRY_VERIFY_WITH_TIMEOUT(Has(window(0), QStringLiteral("SD1 Total 29760 MB")), 10000);
        QVERIFY(Has(window(0), QStringLiteral(u"USB 未挂载。")));
        QTRY_VERIFY_WITH_TIMEOUT(Has(window(1), QStringLiteral(u"4G 卡号: 89860000000000000011")), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(Has(window(2), QStringLiteral(u"4G 卡号: 89860000000000000022")), 15000);
        QVERIFY(Has(window(2), QStringLiteral(u"4G 卡号为空, 重新拉取")));
        // both 4G cameras reach the test cloud, each with its own record
        QTRY_VERIFY_WITH_TIMEOUT(Has(window(2), QStringLiteral(u"上传设备成功")), 10000);
        QVERIFY(Has(window(1), QStringLiteral(u"上传设备成功")));
        const auto reports = cloudServer.Reports();
        QCOMPARE(reports.size(), size_t(2));
        for (int camera : {1, 2}) {
            const SimCameraConfig& c = config.cameras[static_cast<size_t>(camera)];
            const std::string iccid = camera == 1 ? c.iccid : c.iccidList;
            bool found = false;
            for (const std::string& body : reports) {
                if (body.find("\"sn\":\"" + c.serial + "\"") != std::string::npos) {
                    found = true;
                    QVERIFY2(body.find("\"id\":\"" + c.p2pId + "\"") != std::string::npos, body.c_str());
                    QVERIFY2(body.find("\"iccid\":\"" + iccid + "\"") != std::string::npos, body.c_str());
                    QVERIFY2(body.find("\"uuid\":\"" + c.uuid + "\"") != std::string::npos, body.c_str());
                    QVERIFY2(body.find(std::string("\"isolationId\":\"") + (camera == 2 ? "001" : "") + "\"") !=
                                 std::string::npos,
                             body.c_str());
                }
            }
            QVERIFY2(found, c.serial.c_str());
        }
        QTRY_VERIFY_WITH_TIMEOUT(Has(window(3), QStringLiteral(u"音频已设置打开")), 10000);
        QVERIFY(Has(window(3), QStringLiteral(u"音频未打开，打开设备音频中")));
        QVERIFY(Has(window(4), QStringLiteral(u"设置IRCUT为被动模式")));
        QVERIFY(!Has(window(5), QStringLiteral(u"设置IRCUT为被动模式")));
        QCOMPARE(dlg->Run().BoundCount(), 6);
        QCOMPARE(dlg->Run().LoginedCount(), size_t(6));
        for (int i = 0; i < 6; ++i) {
            QTRY_VERIFY_WITH_TIMEOUT(grid->Window(i)->Video()->HasPicture(), 20000);
        }

        if (const char* shots = std::getenv("BM_SCREENSHOT_DIR")) {
            QTest::qWait(1500);
            dlg->grab().save(QString::fromLocal8Bit(shots) + QStringLiteral("/station-running.png"));
        }

        static_cast<QPushButton*>(dlg->Item(CBenchmateDlg::IDC_BUTTON_STOP))->click();
        QVERIFY(prompt.shown.empty()); // six found, six logged in: no warning
        QTRY_VERIFY(dlg->Item(CBenchmateDlg::IDC_BUTTON_START)->isEnabled());
        dlg->close();
        dlg.reset();
        fleet.Stop();
        rtsp.Stop();
        cloudServer.Stop();
    }
    void sixOnvifCameras();
    void onvifDevicesNotUnderTestAreLeftAlone();
    void withoutAutoIpARebootLongerThanTheSearchListKeepsEveryRecord();
    void aSlowCloudNeverStallsTheStation();
    void closingDuringARunEndsEverything();
};

// "自动修改IP" off: camera n of the search list goes to window n. One camera is away longer than
// the library keeps a silent camera listed, so the list shifts under the windows and the camera
// comes back at its end. Every window keeps its camera's record, and the report made after the
// camera's new login carries that camera's identity, with the isolation id binding cut off.
void StationE2ETest::withoutAutoIpARebootLongerThanTheSearchListKeepsEveryRecord()
{
    TempDir docs;
    qputenv("BENCHMATE_STATION_ADDRESS", "127.0.0.1");
    qputenv("BM_NETSDK_SEARCH_TARGETS", "127.0.0.1-254");
    const std::string net = OwnLoopbackNet();
    const NetSdkTimings saved = GetNetSdkTimings();
    NetSdkTimings timings = saved;
    timings.searchExpiryMs = 3000; // the library's 10 s, shortened; searches go out every 1.5 s
    SetNetSdkTimings(timings);
    OwnSearchTargets targets(net + "10-12");
    QVERIFY(targets.set);
    // the library keeps its timings for the process too
    struct Restore {
        NetSdkTimings timings;
        ~Restore() { SetNetSdkTimings(timings); }
    } restore{saved};

    CamSimConfig config = MakeFleet(3, net + "10", false);
    config.rtsp = false;
    config.rebootMs = 7000;
    for (size_t i = 0; i < config.cameras.size(); ++i) {
        SimCameraConfig& c = config.cameras[i];
        c.capabilities = "mobile_net";
        c.iccid = "8986000000000000010" + std::to_string(i);
        c.p2pId4g.clear(); // the 4G answer names no P2P ID: the report falls back to the record
        if (i != 1) {
            c.p2pId += "@001";
        }
    }
    CamSimFleet fleet(config);
    fleet.Start();
    auto configOf = [&](const std::string& serial) -> const SimCameraConfig& {
        static const SimCameraConfig none;
        for (const SimCameraConfig& c : config.cameras) {
            if (c.serial == serial) {
                return c;
            }
        }
        return none;
    };
    auto withoutSuffix = [](std::string id) {
        return id.size() >= 4 && id.compare(id.size() - 4, 4, "@001") == 0 ? id.substr(0, id.size() - 4) : id;
    };

    FakeCloud cloudServer;
    cloudServer.AddAccount("factory01", "pw01");
    QVERIFY(cloudServer.Start() > 0);
    CBenchmateApp app;
    app.m_workingFolder = docs.Path();
    CloudSettings cloudSettings;
    cloudSettings.baseUrl = cloudServer.BaseUrl();
    QVERIFY(LogInToTestCloud(cloudSettings, app));
    CCloudService cloud(cloudSettings, app.m_accessToken);
    StationConfig cfg;
    cfg.autoModifyIP = 0;
    cfg.audioTest = 0;
    cfg.hwDecoder = 0;
    cfg.rows = 1;
    cfg.cols = 3;
    QVERIFY(SaveConfig(ConfigFilePath(docs.Path()), cfg));
    NetSdkCameraSdk sdk;
    RealMediaLibs media;
    ScriptedPrompt prompt;
    auto dlg = std::make_unique<CBenchmateDlg>(app, sdk, media, &prompt, &cloud);
    dlg->resize(1280, 800);
    dlg->show();
    CTestRun& run = dlg->Run();
    CWndManage* grid = dlg->Grid();

    static_cast<QPushButton*>(dlg->Item(CBenchmateDlg::IDC_BUTTON_START))->click();
    QTRY_COMPARE_WITH_TIMEOUT(static_cast<int>(cloudServer.Reports().size()), 3, 30000);
    std::vector<std::string> serialOf;
    for (int w = 0; w < 3; ++w) {
        QVERIFY(run.SlotDevice(w) != nullptr);
        serialOf.push_back(run.SlotDevice(w)->Serial());
        // the cloud has the report; its answer reaches the window through the event loop
        QTRY_VERIFY_WITH_TIMEOUT(Has(grid->Window(w), QStringLiteral(u"上传设备成功")), 5000);
    }
    // every record as the camera itself has it
    auto checkRecords = [&] {
        for (int w = 0; w < 3; ++w) {
            const CDevice* d = run.SlotDevice(w);
            QVERIFY(d != nullptr);
            QCOMPARE(d->Serial(), serialOf[static_cast<size_t>(w)]);
            QCOMPARE(run.WindowSerial(w), d->Serial());
            const SimCameraConfig& c = configOf(d->Serial());
            QCOMPARE(d->P2pId(), withoutSuffix(c.p2pId));
            QCOMPARE(d->m_isolationId, std::string(c.p2pId == d->P2pId() ? "" : "001"));
            QCOMPARE(std::string(d->m_record.uuid), c.uuid);
        }
    };
    checkRecords();
    if (QTest::currentTestFailed()) {
        return;
    }

    // the first camera of the list is away for 7 s; the library forgets it after 3 s
    const std::string away = serialOf[0];
    int awayIndex = -1;
    for (int i = 0; i < fleet.Count(); ++i) {
        if (config.cameras[static_cast<size_t>(i)].serial == away) {
            awayIndex = i;
        }
    }
    QVERIFY(awayIndex >= 0);
    fleet.Reboot(awayIndex);
    QTRY_COMPARE_WITH_TIMEOUT(sdk.GetSearchIPCCount(), 2, 15000);
    QTest::qWait(2500); // a search poll sees the shifted list
    checkRecords();
    if (QTest::currentTestFailed()) {
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(sdk.GetSearchIPCCount(), 3, 20000);
    IpcInfo last{};
    QCOMPARE(sdk.GetIPCInfo(2, &last), 0);
    QCOMPARE(std::string(last.serialNo), away); // back at the end of the list
    // after its new login the camera's 4G check reports it again
    QTRY_COMPARE_WITH_TIMEOUT(static_cast<int>(cloudServer.Reports().size()), 4, 20000);
    QTest::qWait(2500);
    checkRecords();
    if (QTest::currentTestFailed()) {
        return;
    }

    const auto reports = cloudServer.Reports();
    for (const std::string& body : reports) {
        const SimCameraConfig& c = configOf(Field(body, "sn"));
        QVERIFY2(!c.serial.empty(), body.c_str());
        QCOMPARE(Field(body, "id"), withoutSuffix(c.p2pId));
        QCOMPARE(Field(body, "uuid"), c.uuid);
        QCOMPARE(Field(body, "iccid"), c.iccid);
        QCOMPARE(Field(body, "isolationId"), std::string(c.p2pId == withoutSuffix(c.p2pId) ? "" : "001"));
    }
    QCOMPARE(Field(reports.back(), "sn"), away);

    static_cast<QPushButton*>(dlg->Item(CBenchmateDlg::IDC_BUTTON_STOP))->click();
    QVERIFY(prompt.shown.empty()); // three windows, three cameras bound and logged in
    dlg->close();
    dlg.reset();
    fleet.Stop();
    cloudServer.Stop();
}

// The cloud holds its answer to the device report back for 4 s. The station's event loop keeps
// turning meanwhile (pictures, buttons and the ID services all live on it), and the outcome
// line arrives when the cloud answers.
void StationE2ETest::aSlowCloudNeverStallsTheStation()
{
    TempDir docs;
    qputenv("BENCHMATE_STATION_ADDRESS", "127.0.0.1");
    const std::string net = OwnLoopbackNet();
    OwnSearchTargets targets(net + "10");
    QVERIFY(targets.set);
    CamSimConfig config = MakeFleet(1, net + "10", false);
    config.rtsp = false;
    SimCameraConfig& camera = config.cameras[0];
    camera.capabilities = "mobile_net";
    camera.iccid = "89860000000000000033";
    camera.p2pId4g = camera.p2pId;
    CamSimFleet fleet(config);
    fleet.Start();

    FakeCloud cloudServer;
    cloudServer.AddAccount("factory01", "pw01");
    QVERIFY(cloudServer.Start() > 0);
    CBenchmateApp app;
    app.m_workingFolder = docs.Path();
    CloudSettings cloudSettings;
    cloudSettings.baseUrl = cloudServer.BaseUrl();
    QVERIFY(LogInToTestCloud(cloudSettings, app));
    CCloudService cloud(cloudSettings, app.m_accessToken);
    cloudServer.SetFault(FakeCloud::Fault::Slow, 4000);
    StationConfig cfg;
    cfg.autoModifyIP = 0;
    cfg.audioTest = 0;
    cfg.hwDecoder = 0;
    cfg.rows = 1;
    cfg.cols = 3;
    QVERIFY(SaveConfig(ConfigFilePath(docs.Path()), cfg));
    NetSdkCameraSdk sdk;
    RealMediaLibs media;
    ScriptedPrompt prompt;
    auto dlg = std::make_unique<CBenchmateDlg>(app, sdk, media, &prompt, &cloud);
    dlg->show();
    CWndCtrl* window = dlg->Grid()->Window(0);

    // the longest time the UI thread went without turning its event loop
    QElapsedTimer beat;
    beat.start();
    qint64 worstGapMs = 0;
    QTimer heartbeat;
    QObject::connect(&heartbeat, &QTimer::timeout, [&] { worstGapMs = std::max(worstGapMs, beat.restart()); });
    heartbeat.start(10);

    static_cast<QPushButton*>(dlg->Item(CBenchmateDlg::IDC_BUTTON_START))->click();
    QTRY_VERIFY_WITH_TIMEOUT(Has(window, QStringLiteral(u"上报: ")), 30000);
    QElapsedTimer inFlight;
    inFlight.start();
    QTRY_VERIFY_WITH_TIMEOUT(Has(window, QStringLiteral(u"上传设备成功")), 15000);
    heartbeat.stop();
    QVERIFY2(worstGapMs < 1500, qPrintable(QStringLiteral("event loop stood still for %1 ms").arg(worstGapMs)));
    QVERIFY2(inFlight.elapsed() >= 3000, qPrintable(QString::number(inFlight.elapsed()))); // the cloud was slow
    QCOMPARE(cloudServer.Reports().size(), size_t(1));

    dlg->Run().m_warnSearched = 0;
    dlg->Run().m_warnLogined = 0;
    static_cast<QPushButton*>(dlg->Item(CBenchmateDlg::IDC_BUTTON_STOP))->click();
    dlg->close();
    dlg.reset();
    fleet.Stop();
    cloudServer.Stop();
}

// The main window closed in the middle of a run: live pictures with sound, 4G cameras whose card
// number never comes (their retry timers armed), a camera without an access point (its Wi-Fi
// re-scan armed), a device report held by a slow cloud, and the search timers running. The close
// returns at once and ends every timer; what the library's, the stream client's and the cloud's
// threads still deliver reaches no camera and crashes nothing; once the window and the cloud
// client are gone, no thread of theirs is left.
void StationE2ETest::closingDuringARunEndsEverything()
{
    TempDir docs;
    qputenv("BENCHMATE_STATION_ADDRESS", "127.0.0.1");
    const std::string net = OwnLoopbackNet();
    OwnSearchTargets targets(net + "10-13");
    QVERIFY(targets.set);

    CamSimConfig config = MakeFleet(4, net + "10", false);
    config.cameras[0].capabilities = "mobile_net";
    config.cameras[0].noIccidAnswers = 1000000; // "4G 卡号为空, 重新拉取" for ever
    config.cameras[1].accessPoints.clear();     // Wi-Fi off: ApCount 0 for ever
    config.cameras[2].capabilities = "ptz,dual4gswitch";
    config.cameras[2].noIccidAnswers = 1000000;
    config.cameras[3].capabilities = "mobile_net"; // reported while the cloud holds its answer
    config.cameras[3].iccid = "89860000000000000044";
    config.cameras[3].p2pId4g = config.cameras[3].p2pId;
    RtspServer rtsp(config);
    QVERIFY(rtsp.Start());
    CamSimFleet fleet(config);
    fleet.SetPresenceListener([&rtsp](int index, const std::string& ip) { rtsp.Serve(index, ip); });
    fleet.Start();
    FakeCloud cloudServer;
    cloudServer.AddAccount("factory01", "pw01");
    QVERIFY(cloudServer.Start() > 0);

    CBenchmateApp app;
    app.m_workingFolder = docs.Path();
    StationConfig cfg;
    cfg.autoModifyIP = 0;
    cfg.audioTest = 1;
    cfg.hwDecoder = 0;
    cfg.rows = 2;
    cfg.cols = 2;
    QVERIFY(SaveConfig(ConfigFilePath(docs.Path()), cfg));
    CloudSettings cloudSettings;
    cloudSettings.baseUrl = cloudServer.BaseUrl();
    // the login also makes sure the test cloud's threads are all up before they are counted
    QVERIFY(LogInToTestCloud(cloudSettings, app));
    cloudServer.SetFault(FakeCloud::Fault::Slow, 6000);
    const int threadsBefore = UnnamedThreadCount();
    {
        CCloudService cloud(cloudSettings, app.m_accessToken);
        NetSdkCameraSdk sdk;
        RealMediaLibs media;
        ScriptedPrompt prompt;
        auto dlg = std::make_unique<CBenchmateDlg>(app, sdk, media, &prompt, &cloud);
        dlg->resize(1280, 800);
        dlg->show();
        QTRY_COMPARE(dlg->m_migrationRunning.load(), 0);
        CTestRun& run = dlg->Run();
        CDeviceChecks& checks = dlg->Checks();
        CWndManage* grid = dlg->Grid();
        static_cast<QPushButton*>(dlg->Item(CBenchmateDlg::IDC_BUTTON_START))->click();

        for (int w = 0; w < 4; ++w) {
            QTRY_VERIFY_WITH_TIMEOUT(grid->Window(w)->Video()->HasPicture(), 20000);
        }
        auto windowOf = [&](int camera) {
            for (int w = 0; w < 4; ++w) {
                if (run.WindowSerial(w) == config.cameras[static_cast<size_t>(camera)].serial) {
                    return w;
                }
            }
            return -1;
        };
        for (int camera = 0; camera < 4; ++camera) {
            QVERIFY(windowOf(camera) >= 0);
        }
        QTRY_VERIFY_WITH_TIMEOUT(checks.RetryHandle(windowOf(0)) > 0, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(checks.RetryHandle(windowOf(2)) > 0, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(checks.WifiScanHandle(windowOf(1)) > 0, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(Has(grid->Window(windowOf(3)), QStringLiteral(u"上报: ")), 10000);
        QVERIFY(Has(grid->Window(windowOf(0)), QStringLiteral(u"4G 卡号为空, 重新拉取")));
        const int reported = windowOf(3);
        QVERIFY(!Has(grid->Window(reported), QStringLiteral(u"上传设备")));
        QVERIFY(run.Testing());

        QVERIFY(std::remove(ConfigFilePath(docs.Path()).c_str()) == 0); // the close writes it again
        QElapsedTimer clock;
        clock.start();
        dlg->close();
        QVERIFY2(clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(!dlg->isVisible());
        QVERIFY(!run.Testing());
        for (int w = 0; w < 4; ++w) {
            QVERIFY(run.SlotDevice(w) == nullptr);
            QCOMPARE(checks.RetryHandle(w), 0);
            QCOMPARE(checks.WifiScanHandle(w), 0);
        }
        QVERIFY(prompt.shown.empty()); // the close shows no count warnings
        StationConfig saved;
        QCOMPARE(LoadConfig(ConfigFilePath(docs.Path()), saved), 0); // read, not created
        QCOMPARE(saved.WindowCount(), 4);

        // what was posted before the close, the timers' old due times and the cloud's late
        // answer pass harmlessly
        QTRY_COMPARE_WITH_TIMEOUT(cloudServer.Reports().size(), size_t(1), 10000); // the cloud answers now
        QTest::qWait(500);
        QVERIFY(!Has(grid->Window(reported), QStringLiteral(u"上传设备"))); // not the window's any more
        QVERIFY(!run.Testing());
        for (int w = 0; w < 4; ++w) {
            QVERIFY(run.SlotDevice(w) == nullptr);
        }
        dlg.reset();
    }
    QTRY_COMPARE_WITH_TIMEOUT(UnnamedThreadCount(), threadsBefore, 5000);
    fleet.Stop();
    rtsp.Stop();
    cloudServer.Stop();
}

// The 36-camera figure: time from "开始测试" until every window shows "请求视频流成功", then
// the station's CPU and memory with all 36 pictures live. Only when asked for:
//   BM_E2E_BENCH=1 QT_QPA_PLATFORM=offscreen build/tests/e2e/station_e2e_test thirtySixCameras
void StationE2ETest::thirtySixCameras()
{
    if (qEnvironmentVariableIsEmpty("BM_E2E_BENCH")) {
        QSKIP("benchmark: set BM_E2E_BENCH=1");
    }
    TempDir docs;
    const std::string net = OwnLoopbackNet();
    qputenv("BENCHMATE_STATION_ADDRESS", QByteArray::fromStdString(net + "1"));
    qputenv("BM_NETSDK_SEARCH_TARGETS", QByteArray::fromStdString(net + "1-254"));
    OwnSearchTargets targets(net + "1-254");
    QVERIFY(targets.set);
    CamSimConfig config = MakeFleet(36, net + "10", true);
    config.applyAddressMs = 50;
    RtspServer rtsp(config);
    QVERIFY(rtsp.Start());
    CamSimFleet fleet(config);
    fleet.SetPresenceListener([&rtsp](int index, const std::string& ip) { rtsp.Serve(index, ip); });
    fleet.Start();

    CBenchmateApp app;
    app.m_workingFolder = docs.Path();
    app.m_autoModifyIP = 1;
    app.m_audioTest = 1;
    app.m_hwDecoder = 0;
    StationConfig cfg;
    cfg.rows = 6;
    cfg.cols = 6;
    QVERIFY(SaveConfig(ConfigFilePath(docs.Path()), cfg));
    NetSdkCameraSdk sdk;
    RealMediaLibs media;
    ScriptedPrompt prompt;
    auto dlg = std::make_unique<CBenchmateDlg>(app, sdk, media, &prompt);
    dlg->resize(1920, 1080);
    dlg->show();

    // the longest time the UI thread went without turning its event loop
    QElapsedTimer beat;
    beat.start();
    qint64 worstGapMs = 0;
    QTimer heartbeat;
    QObject::connect(&heartbeat, &QTimer::timeout, [&] { worstGapMs = std::max(worstGapMs, beat.restart()); });
    heartbeat.start(10);

    QElapsedTimer clock;
    clock.start();
    static_cast<QPushButton*>(dlg->Item(CBenchmateDlg::IDC_BUTTON_START))->click();
    for (int i = 0; i < 36; ++i) {
        QTRY_VERIFY_WITH_TIMEOUT(Has(dlg->Grid()->Window(i), QStringLiteral(u"请求视频流成功")), 120000);
    }
    const qint64 allStreamingMs = clock.elapsed();
    for (int i = 0; i < 36; ++i) {
        QTRY_VERIFY_WITH_TIMEOUT(dlg->Grid()->Window(i)->Video()->HasPicture(), 60000);
    }
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    QElapsedTimer window;
    window.start();
    worstGapMs = 0;
    QTest::qWait(10000);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    auto cpu = [](const rusage& r) {
        return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
    };
    std::printf("36 cameras: all windows \"请求视频流成功\" after %.1f s; process (station and the simulated fleet "
                "in one process) CPU %.0f %% of one core over 10 s with 36 live pictures; max RSS %ld MiB; "
                "longest UI-thread gap %lld ms\n",
                allStreamingMs / 1000.0, 100.0 * (cpu(after) - cpu(before)) / (window.elapsed() / 1000.0),
                after.ru_maxrss / 1024, static_cast<long long>(worstGapMs));
    static_cast<QPushButton*>(dlg->Item(CBenchmateDlg::IDC_BUTTON_STOP))->click();
    dlg->close();
    dlg.reset();
    fleet.Stop();
    rtsp.Stop();
}

// Six cameras that speak only ONVIF: found by WS-Discovery, moved to their windows' addresses,
// logged in with the station's default login, live pictures, PTZ press and release reaching the
// camera, and every check ONVIF cannot answer shown as failed.
void StationE2ETest::sixOnvifCameras()
{
    TempDir docs;
    const std::string net = OwnLoopbackNet();
    qputenv("BENCHMATE_STATION_ADDRESS", QByteArray::fromStdString(net + "1"));
    qputenv("BM_NETSDK_SEARCH_TARGETS", QByteArray::fromStdString(net + "1-254"));
    OwnSearchTargets targets(net + "1-254"); // WS-Discovery probes follow them, port 3702

    CamSimConfig config = MakeFleet(6, net + "10", true);
    config.rebootMs = 500;
    config.applyAddressMs = 50;
    config.discoveryMulticast = false;
    for (SimCameraConfig& c : config.cameras) {
        c.native = false;
        c.onvif = true;
        c.deviceType = "IPC-ONVIF-T20"; // not the line's model name: the protocol decides
    }
    RtspServer rtsp(config);
    QVERIFY(rtsp.Start());
    CamSimFleet fleet(config);
    fleet.SetPresenceListener([&rtsp](int index, const std::string& ip) { rtsp.Serve(index, ip); });
    fleet.Start();

    CBenchmateApp app;
    app.m_workingFolder = docs.Path();
    app.m_autoModifyIP = 1;
    app.m_audioTest = 1;
    app.m_autoReboot = 0;
    app.m_hwDecoder = 0;
    NetSdkCameraSdk sdk;
    RealMediaLibs media;
    ScriptedPrompt prompt;
    auto dlg = std::make_unique<CBenchmateDlg>(app, sdk, media, &prompt, nullptr);
    dlg->Run().m_cameraProtocols = "onvif";
    dlg->Run().m_onvifDevices = "TQ/IPC-ONVIF-*";
    dlg->resize(1280, 800);
    dlg->show();

    static_cast<QPushButton*>(dlg->Item(CBenchmateDlg::IDC_BUTTON_START))->click();
    CWndManage* grid = dlg->Grid();
    for (int i = 0; i < 6; ++i) {
        QTRY_VERIFY_WITH_TIMEOUT(Has(grid->Window(i), QStringLiteral(u"请求视频流成功")), 40000);
        CWndCtrl* w = grid->Window(i);
        const QString ip = QString::fromStdString(net) + QString::number(201 + i);
        QVERIFY2(Has(w, QStringLiteral(u"修改IP为") + ip), qPrintable(Lines(w).join(QChar(10))));
        QVERIFY2(!Has(w, QStringLiteral(u"修改IP失败！")), qPrintable(Lines(w).join(QChar(10))));
        QVERIFY(Has(w, QStringLiteral(u"设备登录成功")));
        QVERIFY(Has(w, QStringLiteral(u"读取音频配置失败")));
        QTRY_VERIFY_WITH_TIMEOUT(Has(w, QStringLiteral(u"读取存储信息失败")), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(Has(w, QStringLiteral(u"Wifi扫描失败")), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(Has(w, QStringLiteral(u"读取Wifi配置失败")), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(Has(w, QStringLiteral(u"设置IRCUT为被动模式")), 10000); // ON made AUTO
    }
    QCOMPARE(dlg->Run().LoginedCount(), size_t(6));
    for (int i = 0; i < 6; ++i) {
        QTRY_VERIFY_WITH_TIMEOUT(grid->Window(i)->Video()->HasPicture(), 20000);
    }

    // press and release on window 1: the camera there logs the movement and the stop
    const std::string serial = dlg->Run().WindowSerial(0);
    int camera = -1;
    for (int c = 0; c < 6; ++c) {
        if (config.cameras[static_cast<size_t>(c)].serial == serial) {
            camera = c;
        }
    }
    QVERIFY(camera >= 0);
    QCOMPARE(dlg->Run().PtzControl(0, TQ_PTZ_RIGHT, 5, 5), 0);
    QCOMPARE(dlg->Run().PtzControl(0, TQ_PTZ_STOP, 0, 0), 0);
    auto logged = [&](const std::string& line) {
        for (const std::string& l : fleet.Camera(camera).ControlLog()) {
            if (l == line) {
                return true;
            }
        }
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(logged("ptz command=20 speed=5,5"), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(logged("ptz command=26 speed=0,0"), 5000);

    static_cast<QPushButton*>(dlg->Item(CBenchmateDlg::IDC_BUTTON_STOP))->click();
    QTRY_VERIFY(dlg->Item(CBenchmateDlg::IDC_BUTTON_START)->isEnabled());
    dlg->close();
    dlg.reset();
    fleet.Stop();
    rtsp.Stop();
}

// The line network also holds another maker's ONVIF device and one of ours whose login is not the
// line's: neither is moved or bound to a window, and the debug log names each once, while the
// named camera beside them is tested.
void StationE2ETest::onvifDevicesNotUnderTestAreLeftAlone()
{
    TempDir docs;
    const std::string net = OwnLoopbackNet();
    qputenv("BENCHMATE_STATION_ADDRESS", QByteArray::fromStdString(net + "1"));
    qputenv("BM_NETSDK_SEARCH_TARGETS", QByteArray::fromStdString(net + "1-254"));
    OwnSearchTargets targets(net + "1-254");

    CamSimConfig config = MakeFleet(3, net + "10", true);
    config.rebootMs = 500;
    config.applyAddressMs = 50;
    config.discoveryMulticast = false;
    config.rtsp = false;
    for (SimCameraConfig& c : config.cameras) {
        c.native = false;
        c.onvif = true;
        c.deviceType = "IPC-ONVIF-T20";
    }
    SimCameraConfig& foreign = config.cameras[1];
    foreign.manufacturer = "Acme Security";
    foreign.deviceType = "NVR-16";
    SimCameraConfig& otherLogin = config.cameras[2];
    otherLogin.password = "not-the-line's";
    CamSimFleet fleet(config);
    fleet.Start();

    CBenchmateApp app;
    app.m_workingFolder = docs.Path(); // the window starts the debug log there
    app.m_autoModifyIP = 1;
    app.m_audioTest = 0;
    app.m_autoReboot = 0;
    NetSdkCameraSdk sdk;
    RealMediaLibs media;
    ScriptedPrompt prompt;
    auto dlg = std::make_unique<CBenchmateDlg>(app, sdk, media, &prompt, nullptr);
    dlg->Run().m_cameraProtocols = "onvif";
    dlg->Run().m_onvifDevices = "TQ/IPC-ONVIF-*";
    dlg->show();

    static_cast<QPushButton*>(dlg->Item(CBenchmateDlg::IDC_BUTTON_START))->click();
    CWndManage* grid = dlg->Grid();
    QTRY_VERIFY2_WITH_TIMEOUT(Has(grid->Window(0), QStringLiteral(u"设备登录成功")),
                              qPrintable(Lines(grid->Window(0)).join(QChar(10))), 30000);
    QCOMPARE(dlg->Run().WindowSerial(0), config.cameras[0].serial);
    QTest::qWait(4000); // several search rounds more

    QCOMPARE(dlg->Run().BoundCount(), 1);
    QCOMPARE(fleet.Camera(1).Ip(), net + "10");
    QCOMPARE(fleet.Camera(2).Ip(), net + "10");
    static_cast<QPushButton*>(dlg->Item(CBenchmateDlg::IDC_BUTTON_STOP))->click();
    QTRY_VERIFY(dlg->Item(CBenchmateDlg::IDC_BUTTON_START)->isEnabled());
    dlg->close();
    dlg.reset();
    app.StopDebugLog();
    fleet.Stop();

    QFile log(QString::fromStdString(app.DebugLog().Path()));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromLatin1(log.readAll());
    QCOMPARE(text.count(QStringLiteral("(Acme Security NVR-16) is not named in [Station] OnvifDevices")), 1);
    QCOMPARE(text.count(QStringLiteral("refused the login, no address change sent")), 1);
    QVERIFY(!text.contains(QString::fromStdString(config.cameras[0].serial) + QStringLiteral(" at ")));
}

QTEST_MAIN(StationE2ETest)
#include "StationE2ETest.moc"
