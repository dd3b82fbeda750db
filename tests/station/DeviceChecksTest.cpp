/*
 * Tests CDeviceChecks, which turns each camera answer delivered through CTestRun's response
 * callback into window lines, SDK calls, timers and cloud reports. The fixture builds a 2×3
 * station on a scripted camera SDK and attaches the checks with a ScriptedReporter, or with a real
 * CCloudService logged in to a FakeCloud. Tests bind cameras, mark each window's line count, feed
 * answers through Answer, and compare the new lines, recorded SDK calls, scheduler timers, reports
 * and prompts. Timers move only on the manual scheduler and posted work runs only when the poster
 * is drained, so each test decides when callbacks happen.
 */
#include "cloud/CCloudService.h"
#include "cloud/CloudAnswer.h"
#include "cloud/DeviceReport.h"
#include "sdk/TqNetSdk.h"
#include "sdk/TqNetSdkCodes.h"
#include "station/CDeviceChecks.h"
#include "tests/support/TempDir.h"
#include "tests/support/station/TestRunFixture.h"
#include "tools/fakecloud/FakeCloud.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Answers at once, through the poster as the cloud's worker does.
class ScriptedReporter : public IDeviceReporter {
public:
    // The report is kept for inspection and done is only posted, so it runs when the test drains
    // the poster.
    void QueueReport(DeviceReportValues v, IPoster& poster, ReportDone done) override
    {
        reports.push_back(std::move(v));
        // result and answer are copied when the report is queued; changing them affects later
        // reports only.
        poster.Post([done, r = result, a = answer] { done(r, a); });
    }
    // Nothing is left to cancel: each answer is already posted.
    void CancelReports() override {}
    std::vector<DeviceReportValues> reports;
    // By default every report succeeds; tests set result and answer per case.
    std::string answer = "{\"success\":true}";
    int result = 0;
};

class DeviceChecksTest : public TestRunFixtureOf<ScriptedCameraSdk> {
protected:
    void SetUp() override
    {
        app.m_autoModifyIP = 0;
        app.m_audioTest = 0;
        app.m_autoReboot = 0;
        app.m_accessToken.clear();
        Build(2, 3);
        // Built after Build because the checks take *run; Attach is called before any answer is
        // fed.
        checks = std::make_unique<CDeviceChecks>(app, *run, sdk, scheduler, prompt, poster, &reporter);
        checks->Attach();
    }

    void TearDown() override
    {
        // The checks are given the run and other fixture members, so they go before the fixture's
        // teardown.
        checks.reset();
        TestRunFixtureOf::TearDown();
    }

    // The checks report through the real cloud service instead, logged in to the test cloud.
    void UseCloud()
    {
        server.AddAccount("factory01", "pw01");
        // Start must return a port above 0 before the cloud can point at it.
        ASSERT_GT(server.Start(), 0);
        CloudSettings settings;
        settings.baseUrl = server.BaseUrl();
        cloud = std::make_unique<CCloudService>(settings, app.m_accessToken);
        std::string answer;
        // A real login against the fake cloud; its token goes into app so the checks report with
        // it.
        LoginOutcome login = EvaluateLogin(cloud->Login("factory01", "pw01", answer), answer);
        ASSERT_TRUE(login.loggedIn);
        app.m_accessToken = login.accessToken;
        // The old checks go first, so only one set is ever attached to the run.
        checks.reset();
        checks = std::make_unique<CDeviceChecks>(app, *run, sdk, scheduler, prompt, poster, cloud.get());
        checks->Attach();
    }

    // Runs what the cloud's worker hands over until done() holds (at most 10 s).
    template <typename F> bool DrainUntil(F done)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            // Drains before each test of done, so outcomes the worker posted are seen; the 10 ms
            // sleep lets the worker go on.
            poster.Drain();
            if (done()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Binds cameras to windows 0.. in order and returns nothing; handles are 100, 101, ...
    void Bind(std::vector<IpcInfo> cams)
    {
        sdk.cameras = std::move(cams);
        // Start and the first poll at 1000 ms bind the cameras; the calls of the binding are
        // cleared so tests see only those of their answers.
        run->Start();
        scheduler.Advance(1000);
        sdk.calls.clear();
    }

    // Lines added to a window since binding, without time and IP.
    std::vector<std::string> Lines(int window)
    {
        std::vector<std::string> out;
        for (const auto& t : windows->Texts(window)) {
            // Drops everything up to the first double space, e.g. "<time> <ip>  V5" gives "V5"; a
            // line without one is kept whole.
            auto p = t.find("  ");
            out.push_back(p == std::string::npos ? t : t.substr(p + 2));
        }
        // skip is set by MarkLines; before any MarkLines it is 0 and every line is returned.
        return std::vector<std::string>(out.begin() + static_cast<long>(skip[window]), out.end());
    }

    void MarkLines()
    {
        // All six windows of the 2×3 grid.
        for (int w = 0; w < 6; ++w) {
            skip[w] = windows->Texts(w).size();
        }
    }

    // Answers the maps do not know go to the camera library's own parse functions.
    void UseLibraryParsers()
    {
        // With these, real XML answers are parsed by the camera library rather than looked up in
        // the scripted maps.
        sdk.parsers.audio = &TQ_NETSDK_IPC_Media_getAudioByXml;
        sdk.parsers.video = &TQ_NETSDK_IPC_Media_getVideoCaptureByXml;
        sdk.parsers.lan = &TQ_NETSDK_IPC_Network_getLANCfgByXml;
        sdk.parsers.wifi = &TQ_NETSDK_IPC_Network_getWIFICfgByXml;
    }

    // result: the camera's result, carried in the code's top byte.
    void Answer(int window, unsigned command, const std::string& text, unsigned result = 0)
    {
        CDevice* d = run->SlotDevice(window);
        ASSERT_NE(d, nullptr);
        // E.g. result 3 gives 0x03000000 | command; the command must fit in the low 24 bits.
        const unsigned code = (result << 24) | command;
        // Called as the library would call it; the drain then runs whatever the checks posted.
        ASSERT_EQ(CTestRun::ResponseCallBack(d->m_loginHandle, code, text.c_str(), sdk.responseUser), 0);
        poster.Drain();
    }

    ScriptedReporter reporter;
    FakeCloud server;
    std::unique_ptr<CCloudService> cloud; // outlives the checks that report through it
    std::unique_ptr<CDeviceChecks> checks;
    size_t skip[6] = {};
};

// The two literals join into "P2P-X".
IpcInfo Cam(const std::string& sn, const std::string& p2p = "P2P-"
                                                            "X")
{
    auto c = ScriptedCameraSdk::Camera(sn, "192.168.1.2" + sn.substr(sn.size() - 1), "NVS-IPCAM-T31_V2", p2p);
    std::strcpy(c.uuid, ("uuid-" + sn).c_str());
    return c;
}

} // namespace

TEST_F(DeviceChecksTest, FirmwareStorageAndUnreadableAnswers)
{
    Bind({Cam("SN0")});
    MarkLines();
    Answer(0, TQ_CMD_GET_FIRMWARE_VERSION, "<RESPONSE_PARAM FileSystemVersion=\"V5.2.1 build 0812\" />");
    // An answer whose root is not RESPONSE_PARAM adds no line.
    Answer(0, TQ_CMD_GET_FIRMWARE_VERSION, "<OTHER FileSystemVersion=\"x\" />");
    Answer(0, TQ_CMD_GET_STORAGE,
           "<RESPONSE_PARAM><sd1 Mounted=\"1\" Total=\"29760\"/><usb Mounted=\"0\"/><misc/></RESPONSE_PARAM>");
    Answer(0, TQ_CMD_GET_STORAGE,
           "<RESPONSE_PARAM><sd2 Total=\"5\"/><sd1 Mounted=\"2\" Total=\"1\"/><sd1 Mounted=\"1\"/></RESPONSE_PARAM>");
    // An empty answer, text that is not XML, 9000 '<' and an unknown command 9999 add no line
    // either.
    Answer(0, TQ_CMD_GET_STORAGE, "");
    Answer(0, TQ_CMD_GET_STORAGE, "not xml <<<");
    Answer(0, TQ_CMD_GET_FIRMWARE_VERSION, std::string(9000, '<'));
    Answer(0, 9999, "<RESPONSE_PARAM/>");
    // The first storage answer gives the SD1 and USB lines and none for misc; the second gives SD2
    // without Mounted, then SD1 with Total 1, then SD1 with no Total.
    EXPECT_THAT(Lines(0), ElementsAre("V5.2.1 build 0812", "SD1 Total 29760 MB", "USB 未挂载。", "SD2 未挂载。",
                                      "SD1 Total 1 MB", "SD1 Total  MB"));
}

TEST_F(DeviceChecksTest, WifiScanPicksTheFirstNamedAccessPointAndRescansWhenEmpty)
{
    Bind({Cam("SN0")});
    MarkLines();
    // The first access point has an empty SSID and is skipped; the named one is shown with the
    // percent of its level.
    Answer(0, TQ_CMD_WIFI_SCAN,
           "<R ApCount=\"2\"><AP Ssid=\"\" Quality=\"9\" SignalLevel=\"-40\"/>"
           "<AP Ssid=\"factory\" Quality=\"70\" SignalLevel=\"-60\"/></R>");
    EXPECT_THAT(Lines(0), ElementsAre("Wifi AP：ssid = factory   Quality = 70 Sinal = 90"));
    Answer(0, TQ_CMD_WIFI_SCAN, "<R ApCount=\"0\"/>");
    Answer(0, TQ_CMD_WIFI_SCAN, "<R ApCount=\"-1\"/>");
    // ApCount 0 and -1 both wait for the rescan timer, and the two empty answers lead to one scan
    // only.
    EXPECT_THAT(sdk.calls, IsEmpty()); // not at once
    scheduler.Advance(CDeviceChecks::kWifiRescanMs);
    EXPECT_THAT(sdk.CallsNamed("SystemControl"), ElementsAre("SystemControl(100,1050,0,)"));

    struct {
        const char* level;
        int percent;
    } cases[] = {{"-60", 90}, {"-50", 100}, {"-95", 1}, {"-90", 1}, {"", 0}, {"-89", 3}, {"99999999999", 100}};
    for (auto c : cases) {
        EXPECT_EQ(CDeviceChecks::SignalPercent(c.level), c.percent) << c.level;
    }
    EXPECT_EQ(CDeviceChecks::SignalPercent(nullptr), 0);
}

// A camera that never sees an access point (Wi-Fi off, none in range) answers every scan at
// once with ApCount 0. It is asked again every 3 s, by one chain per camera however many
// logins it has, and the chain ends with the camera's window.
TEST_F(DeviceChecksTest, WifiRescanIsPacedOneChainPerCameraAndEndsWithTheWindow)
{
    Bind({Cam("SN0"), Cam("SN1")});
    // the cameras answer each scan sent so far (and only those) with no access point
    size_t answered[2] = {};
    // Each scan sent so far is answered once, so every chain keeps going and no answer is
    // repeated.
    auto answerScans = [&] {
        for (int w = 0; w < 2; ++w) {
            const size_t sent = sdk.CallsNamed("SystemControl(" + std::to_string(100 + w) + ",1050").size();
            while (answered[w] < sent) {
                ++answered[w];
                Answer(w, TQ_CMD_WIFI_SCAN, "<RESPONSE_PARAM ApCount=\"0\" />");
            }
        }
    };
    auto scans = [&](int w) { return sdk.CallsNamed("SystemControl(" + std::to_string(100 + w) + ",1050").size(); };
    auto login = [&](int w) {
        ASSERT_EQ(
            CTestRun::StatusEventCallBack(run->SlotDevice(w)->m_loginHandle, TQ_EVENT_LOGGED_IN, "", sdk.statusUser),
            0);
        poster.Drain();
    };

    login(0);
    login(1);
    answerScans();
    EXPECT_EQ(scans(0), 1u); // the login's own scan, none more at once
    // The next scan is due 3000 ms after the answer, not at once.
    EXPECT_EQ(scheduler.DueIn(CDeviceChecks::WifiScanTimerId(0)), 3000);
    scheduler.Advance(2999);
    answerScans();
    EXPECT_EQ(scans(0), 1u);
    for (int second = 1; second <= 30; ++second) {
        // The first step reaches 3000 ms, the next 29 reach 32000 ms: scans at 3000, 6000, ...,
        // 30000 give 10 more, 11 with the login's.
        scheduler.Advance(second == 1 ? 1 : 1000);
        answerScans();
    }
    EXPECT_EQ(scans(0), 11u); // t = 3, 6, ..., 30
    EXPECT_EQ(scans(1), 11u);

    // logins after reconnections add their own scan, never another chain
    for (int i = 0; i < 3; ++i) {
        login(0);
        answerScans();
    }
    // Three logins add three scans (11 to 14); the next 30 s add ten, not forty, so the chain
    // stays one: 24 for window 0, 21 for window 1.
    EXPECT_EQ(scans(0), 14u);
    for (int second = 0; second < 30; ++second) {
        scheduler.Advance(1000);
        answerScans();
    }
    EXPECT_EQ(scans(0), 24u);
    EXPECT_EQ(scans(1), 21u);

    // an access point seen ends the chain
    Answer(1, TQ_CMD_WIFI_SCAN, "<R ApCount=\"1\"><AP Ssid=\"line-ap\" Quality=\"70\" SignalLevel=\"-60\"/></R>");
    // A seen access point leaves window 1 with no pending timer.
    EXPECT_FALSE(scheduler.IsPending(CDeviceChecks::WifiScanTimerId(1)));

    // the window's camera released: the chain ends with it
    ASSERT_TRUE(scheduler.IsPending(CDeviceChecks::WifiScanTimerId(0)));
    run->ClearWindow(0);
    EXPECT_FALSE(scheduler.IsPending(CDeviceChecks::WifiScanTimerId(0)));
    // Thirty seconds later no scan has been sent for either window.
    scheduler.Advance(30000);
    answerScans();
    EXPECT_EQ(scans(0), 24u);
    EXPECT_EQ(scans(1), 21u);

    // and with the stop
    Answer(1, TQ_CMD_WIFI_SCAN, "<R ApCount=\"0\"/>");
    ASSERT_TRUE(scheduler.IsPending(CDeviceChecks::WifiScanTimerId(1)));
    run->Stop();
    EXPECT_FALSE(scheduler.IsPending(CDeviceChecks::WifiScanTimerId(1)));
    scheduler.Advance(30000);
    EXPECT_EQ(scans(1), 21u);
}

TEST_F(DeviceChecksTest, IrCutIsMadePassiveOnlyWhenItIsNot)
{
    Bind({Cam("SN0")});
    MarkLines();
    IpcVideoCaptureCfg active{};
    active.irCutMode = 0;
    IpcVideoCaptureCfg passive{};
    passive.irCutMode = 2;
    // The map keys stand for answer texts; mode 2 is passive and mode 0 active.
    sdk.videoByXml["active"] = active;
    sdk.videoByXml["passive"] = passive;
    Answer(0, TQ_CMD_GET_VIDEO_CAPTURE_CONFIG, "passive");
    // Already passive: no line and no call.
    EXPECT_THAT(Lines(0), IsEmpty());
    Answer(0, TQ_CMD_GET_VIDEO_CAPTURE_CONFIG, "unparsable");
    EXPECT_THAT(Lines(0), ElementsAre("读取IRCUT配置失败"));
    Answer(0, TQ_CMD_GET_VIDEO_CAPTURE_CONFIG, "active");
    EXPECT_THAT(Lines(0), ElementsAre("读取IRCUT配置失败", "设置IRCUT为被动模式"));
    // Only the active answer sends the set request, with ircut 2.
    EXPECT_THAT(sdk.calls, ElementsAre("SET_VideoCaptureConfig(100,ircut=2)"));
}

TEST_F(DeviceChecksTest, AudioOffIsSwitchedOnAndTheStreamWaitsFor522)
{
    Bind({Cam("SN0")});
    MarkLines();
    IpcAudioCfg off{};
    IpcAudioCfg on{};
    on.enabled = 1;
    sdk.audioByXml["off"] = off;
    sdk.audioByXml["on"] = on;
    Answer(0, TQ_CMD_GET_AUDIO_CONFIG, "off");
    EXPECT_THAT(sdk.calls, ElementsAre("SET_AudioConfig(100,enabled=1)"));
    // The stream waits until the set request is answered.
    EXPECT_THAT(video.started, IsEmpty());
    Answer(0, TQ_CMD_SET_AUDIO_CONFIG, "");
    EXPECT_THAT(video.started, ElementsAre("SN0:0:1"));
    // A failing stream start makes the next "on" answer end in the stream's failure line.
    video.result = -1;
    Answer(0, TQ_CMD_GET_AUDIO_CONFIG, "on");
    EXPECT_THAT(Lines(0), ElementsAre("音频未打开，打开设备音频中", "音频已设置打开", "请求视频流成功", "音频已打开",
                                      "请求视频流失败"));
    EXPECT_EQ(run->SlotDevice(0)->m_audioOpen, 1);
    checks->AudioTest(0);
    // Window 3 has no camera, so the last call is still window 0's 1102.
    checks->AudioTest(3); // no camera there: nothing
    EXPECT_EQ(sdk.calls.back(), "SystemControl(100,1102,0,)");
}

TEST_F(DeviceChecksTest, FailedOrForeignAnswersAreNeverWrittenBackNorShownAsSettings)
{
    TempDir dir;
    // The debug log goes to a temporary folder and is read back after the cases.
    app.m_workingFolder = dir.Path();
    app.StartDebugLog();
    UseLibraryParsers();
    Bind({Cam("SN0")});

    const std::string refused = "<RESPONSE_PARAM Result=\"3\" />";
    const std::string capture = "<RESPONSE_PARAM Brightness=\"50\" Contrast=\"50\" IrCutMode=\"0\" />";
    const std::string audioOff = "<RESPONSE_PARAM Enable=\"0\" SampleRate=\"8000\" InputVolume=\"80\" />";
    // A nonzero result in the code's top byte or in the Result attribute, a foreign root, an empty
    // answer or text that is not XML: each gives only its failure line and sends no request.
    struct Case {
        unsigned command;
        unsigned result; // the code's top byte
        std::string answer;
        const char* line;
    } cases[] = {
        // no set request from a failed, foreign or empty answer (most of these once sent zeros back)
        {TQ_CMD_GET_VIDEO_CAPTURE_CONFIG, 3, refused, "读取IRCUT配置失败"},
        {TQ_CMD_GET_VIDEO_CAPTURE_CONFIG, 0, refused, "读取IRCUT配置失败"},
        {TQ_CMD_GET_VIDEO_CAPTURE_CONFIG, 1, capture, "读取IRCUT配置失败"},
        {TQ_CMD_GET_VIDEO_CAPTURE_CONFIG, 0, "<RESPONSE_PARAM Result=\"0\" />", "读取IRCUT配置失败"},
        {TQ_CMD_GET_VIDEO_CAPTURE_CONFIG, 0, "<VideoCapture IrCutMode=\"0\" />", "读取IRCUT配置失败"},
        {TQ_CMD_GET_VIDEO_CAPTURE_CONFIG, 0, "", "读取IRCUT配置失败"},
        {TQ_CMD_GET_AUDIO_CONFIG, 3, refused, "读取音频配置失败"},
        {TQ_CMD_GET_AUDIO_CONFIG, 0, "<RESPONSE_PARAM Result=\"2\" Enable=\"0\" />", "读取音频配置失败"},
        {TQ_CMD_GET_AUDIO_CONFIG, 2, audioOff, "读取音频配置失败"},
        {TQ_CMD_GET_AUDIO_CONFIG, 0, "<Audio Enable=\"0\" />", "读取音频配置失败"},
        {TQ_CMD_GET_AUDIO_CONFIG, 0, "not xml", "读取音频配置失败"},
        // a refused set is not shown as done; the picture is still requested, audio stays off
        {TQ_CMD_SET_AUDIO_CONFIG, 1, "<RESPONSE_PARAM Result=\"1\" />", "设置音频打开失败"},
        {TQ_CMD_SET_AUDIO_CONFIG, 0, "<RESPONSE_PARAM Result=\"1\" />", "设置音频打开失败"},
        {TQ_CMD_SET_AUDIO_CONFIG, 2, "", "设置音频打开失败"},
        // reads that showed empty or zero values, or asked again without end
        {TQ_CMD_GET_FIRMWARE_VERSION, 3, refused, "读取固件版本失败"},
        {TQ_CMD_GET_FIRMWARE_VERSION, 0, "<RESPONSE_PARAM Result=\"3\" FileSystemVersion=\"\" />", "读取固件版本失败"},
        {TQ_CMD_WIFI_SCAN, 3, refused, "Wifi扫描失败"},
        {TQ_CMD_WIFI_SCAN, 0, "<RESPONSE_PARAM Result=\"3\" ApCount=\"0\" />", "Wifi扫描失败"},
        {TQ_CMD_GET_WIFI_CONFIG, 3, refused, "读取Wifi配置失败"},
        {TQ_CMD_GET_WIFI_CONFIG, 0, "<WIFI Enable=\"1\" Essid=\"x\" />", "读取Wifi配置失败"},
        {TQ_CMD_GET_LAN_CONFIG, 3, "<RESPONSE_PARAM Result=\"3\" Mac=\"\" />", "读取局域网配置失败"},
        {TQ_CMD_GET_LAN_CONFIG, 0, "garbage", "读取局域网配置失败"},
        // a camera that cannot tell its storage (an ONVIF one) has not passed that check
        {TQ_CMD_GET_STORAGE, 3, refused, "读取存储信息失败"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.command) + " result " + std::to_string(c.result) + ": " + c.answer);
        // Reset per case so each case sees only its own answer's effects.
        MarkLines();
        sdk.calls.clear();
        video.started.clear();
        Answer(0, c.command, c.answer, c.result);
        const bool audio = c.command == TQ_CMD_GET_AUDIO_CONFIG || c.command == TQ_CMD_SET_AUDIO_CONFIG;
        if (audio) {
            // For the audio commands the stream is still requested after the failure line.
            EXPECT_THAT(Lines(0), ElementsAre(c.line, "请求视频流成功"));
            EXPECT_THAT(video.started, ElementsAre("SN0:0:1"));
        } else {
            EXPECT_THAT(Lines(0), ElementsAre(c.line));
            EXPECT_THAT(video.started, IsEmpty());
        }
        EXPECT_THAT(sdk.calls, IsEmpty()) << "no set request, no new scan";
        EXPECT_EQ(run->SlotDevice(0)->m_audioOpen, 0);
    }

    app.StopDebugLog();
    const std::string log = ReadFileBytes(dir / "debuglog.txt");
    for (const Case& c : cases) {
        char expected[512];
        // Each failure is logged with the 1-based window, serial, command, result and raw answer,
        // ending in CRLF, e.g. "<line>: 窗口1 SN0 命令<command> 结果3 应答: <answer>\r\n".
        std::snprintf(expected, sizeof expected, "%s: 窗口1 SN0 命令%u 结果%u 应答: %s\r\n", c.line, c.command,
                      c.result, c.answer.c_str());
        EXPECT_NE(log.find(expected), std::string::npos) << expected;
    }
}

TEST_F(DeviceChecksTest, CamerasOwnSettingsStillGoBackWithOnlyTheirOneChange)
{
    UseLibraryParsers();
    Bind({Cam("SN0")});
    MarkLines();
    // Result 0 counts as success; mode 1 is not passive, so a set request follows, while the
    // second answer's mode 2 needs none.
    Answer(0, TQ_CMD_GET_VIDEO_CAPTURE_CONFIG, "<RESPONSE_PARAM Result=\"0\" Brightness=\"50\" IrCutMode=\"1\" />");
    Answer(0, TQ_CMD_GET_VIDEO_CAPTURE_CONFIG, "<RESPONSE_PARAM IrCutMode=\"2\" />");
    Answer(0, TQ_CMD_GET_AUDIO_CONFIG, "<RESPONSE_PARAM Enable=\"0\" SampleRate=\"8000\" />");
    Answer(0, TQ_CMD_SET_AUDIO_CONFIG, "<RESPONSE_PARAM Result=\"0\" />");
    // Only the IR-cut set and the audio set are sent, in the order of their answers.
    EXPECT_THAT(sdk.calls, ElementsAre("SET_VideoCaptureConfig(100,ircut=2)", "SET_AudioConfig(100,enabled=1)"));
    EXPECT_THAT(Lines(0),
                ElementsAre("设置IRCUT为被动模式", "音频未打开，打开设备音频中", "音频已设置打开", "请求视频流成功"));
    EXPECT_THAT(video.started, ElementsAre("SN0:0:1"));
    EXPECT_EQ(run->SlotDevice(0)->m_audioOpen, 1);
}

TEST_F(DeviceChecksTest, WifiAndLanSettingsLines)
{
    Bind({Cam("SN0")});
    MarkLines();
    IpcWifiCfg wifi{};
    wifi.enabled = 1;
    std::strcpy(wifi.mac, "AA:BB");
    wifi.channel = 6;
    std::strcpy(wifi.region, "CN");
    std::strcpy(wifi.essid, "line3");
    std::strcpy(wifi.bitRate, "54M");
    sdk.wifiByXml["w"] = wifi;
    IpcLanCfg lan{};
    lan.dhcp = 1;
    std::strcpy(lan.mac, "00:11");
    std::strcpy(lan.netmask, "255.255.255.0");
    std::strcpy(lan.gateway, "10.0.5.1");
    std::strcpy(lan.dns1, "8.8.8.8");
    sdk.lanByXml["l"] = lan;
    Answer(0, TQ_CMD_GET_WIFI_CONFIG, "w");
    Answer(0, TQ_CMD_GET_LAN_CONFIG, "l");
    // Empty fields stay empty in the lines, e.g. DNS2.
    EXPECT_THAT(Lines(0), ElementsAre("Wifi配置1：启用: 1  MAC: AA:BB 信道: 6  地区: CN  ",
                                      "Wifi配置2：ESSID= line3  比特率= 54M", "局域网配置1：DHCP: 1  Mac: 00:11",
                                      "局域网配置2：Netmask: 255.255.255.0  Gateway: 10.0.5.1 ",
                                      "局域网配置3：DNS1= 8.8.8.8  DNS2= "));
}

TEST_F(DeviceChecksTest, CapabilitiesStartTheSensorRequestAndThe4GCheck)
{
    Bind({Cam("SN0")});
    // ele_zoom gives the sensor request 1127 and mobile_net the 4G request 1037; dual4gswitch also
    // gives 1037, and an answer naming neither sends nothing.
    Answer(0, TQ_CMD_GET_CAPABILITIES, "caps: ele_zoom, mobile_net");
    Answer(0, TQ_CMD_GET_CAPABILITIES, "dual4gswitch");
    Answer(0, TQ_CMD_GET_CAPABILITIES, "nothing");
    EXPECT_THAT(sdk.calls, ElementsAre("SystemControl(100,1127,0,<REQUEST_PARAM  SensorID=\"0\" />)",
                                       "SystemControl(100,1037,0,)", "SystemControl(100,1037,0,)"));
}

TEST_F(DeviceChecksTest, FourGRetriesEveryThreeSecondsUntilACardNumberArrives)
{
    Bind({Cam("SN0")});
    MarkLines();
    Answer(0, TQ_CMD_GET_4G_STATUS, "<Network4GStatus ICCID=\"\" />");
    Answer(0, TQ_CMD_GET_4G_STATUS, "garbage");
    // An empty card number and an unparsable answer both lead to a retry, with their own lines.
    EXPECT_THAT(Lines(0), ElementsAre("4G 卡号为空, 重新拉取", "获取4G卡信息失败,继续获取"));
    // The retry keeps the camera's login handle, 100.
    EXPECT_EQ(checks->RetryHandle(0), 100);
    for (int i = 0; i < 50; ++i) { // the retry goes on without piling up timers
        scheduler.Advance(3000);
        Answer(0, TQ_CMD_GET_4G_STATUS, "<Network4GStatus />");
    }
    // Fifty rounds of 3000 ms give exactly fifty requests, although two failures came before the
    // first round.
    EXPECT_EQ(sdk.CallsNamed("SystemControl(100,1037").size(), 50u);
    Answer(0, TQ_CMD_GET_4G_STATUS, "<Network4GStatus ICCID=\"8986A\" IccidList=\"8986LIST\" P2PID=\"ABC@001\"/>");
    // IccidList is shown instead of ICCID when both are given.
    EXPECT_EQ(Lines(0).back(), "4G 卡号: 8986LIST");
    EXPECT_EQ(checks->RetryHandle(0), 0);
    EXPECT_FALSE(scheduler.IsPending(CDeviceChecks::RetryTimerId(0)));
    // The token was cleared in SetUp, so nothing is reported.
    EXPECT_TRUE(reporter.reports.empty()); // no token, no report
}

TEST_F(DeviceChecksTest, ClearingTheWindowEndsTheRetry)
{
    Bind({Cam("SN0")});
    Answer(0, TQ_CMD_GET_4G_STATUS, "<Network4GStatus />");
    EXPECT_TRUE(scheduler.IsPending(CDeviceChecks::RetryTimerId(0)));
    run->Stop();
    // Stopping the run cancels the retry timer and clears its handle.
    EXPECT_FALSE(scheduler.IsPending(CDeviceChecks::RetryTimerId(0)));
    EXPECT_EQ(checks->RetryHandle(0), 0);
}

TEST_F(DeviceChecksTest, ReportWithTokenUsesTheAnswersIdAndTheCamerasRecord)
{
    // With a token, a card number leads to a report.
    app.m_accessToken = "tok";
    Bind({Cam("SN0", "ID-0"), Cam("SN1", "ID-1")});
    MarkLines();
    Answer(0, TQ_CMD_GET_4G_STATUS, "<Network4GStatus ICCID=\"8986\" P2PID=\"ID-0@001\"/>");
    ASSERT_EQ(reporter.reports.size(), 1u);
    const DeviceReportValues& v = reporter.reports[0];
    EXPECT_EQ(v.id, "ID-0");
    EXPECT_EQ(v.sn, "SN0");
    EXPECT_EQ(v.uuid, "uuid-SN0");
    EXPECT_EQ(v.iccid, "8986");
    // The answer's "ID-0@001" splits into the ID "ID-0" and the isolation ID "001".
    EXPECT_EQ(v.isolationId, "001");
    EXPECT_EQ(v.oemModel, "T31_V2");
    // The report line gives the reported ID, the window's ID, the card number and the serial.
    EXPECT_THAT(Lines(0), ElementsAre("4G 卡号: 8986", "上报: ID-0 - ID-0 - 8986 - SN0", "上传设备成功"));

    // a card number without a P2P ID anywhere: fetched again while a token is present
    std::strcpy(run->SlotDevice(1)->m_record.p2pId, "");
    MarkLines();
    Answer(1, TQ_CMD_GET_4G_STATUS, "<Network4GStatus ICCID=\"77\"/>");
    // No P2P ID in the answer or the record: a retry line and no report.
    EXPECT_THAT(Lines(1), ElementsAre("P2PID为空, 重新拉取"));
}

TEST_F(DeviceChecksTest, ReportKeepsTheIsolationIdWhenTheAnswerFallsBackToTheRecord)
{
    app.m_accessToken = "tok";
    struct Case {
        std::string searched;  // the camera's P2P ID in the search list
        std::string answered;  // "<none>": the 4G answer has no P2PID
        std::string id;        // reported
        std::string isolation; // reported
    };
    // When the answer has no P2PID or an empty one, the search record's ID and suffix are used;
    // when it has one, its own suffix, or none, decides.
    const Case cases[] = {
        {"ID-0@001", "<none>", "ID-0", "001"},   {"ID-0@001", "", "ID-0", "001"},  {"ID-0", "<none>", "ID-0", ""},
        {"ID-0@001", "ID-0@001", "ID-0", "001"}, {"ID-0@001", "ID-0", "ID-0", ""}, // the answer's own ID decides
        {"ID-0", "ID-0@001", "ID-0", "001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.searched + " / " + c.answered);
        // The run is stopped and bound again so the search record holds this case's ID.
        run->Stop();
        reporter.reports.clear();
        Bind({Cam("SN0", c.searched)});
        const std::string p2p = c.answered == "<none>" ? "" : " P2PID=\"" + c.answered + "\"";
        Answer(0, TQ_CMD_GET_4G_STATUS, "<Network4GStatus ICCID=\"8986\"" + p2p + "/>");
        ASSERT_EQ(reporter.reports.size(), 1u);
        EXPECT_EQ(reporter.reports[0].id, c.id);
        EXPECT_EQ(reporter.reports[0].isolationId, c.isolation);
        EXPECT_EQ(reporter.reports[0].sn, "SN0");
    }

    // the same camera's search record changes its ID: the suffix goes with it
    for (const auto& [searched, isolation] : {std::pair<std::string, std::string>{"NEW-1@001", "001"}, {"NEW-2", ""}}) {
        reporter.reports.clear();
        std::strcpy(sdk.cameras[0].p2pId, searched.c_str());
        // The next poll takes in the changed search record, so the following report uses the new
        // ID and its suffix, or none.
        scheduler.Advance(2000);
        Answer(0, TQ_CMD_GET_4G_STATUS, "<Network4GStatus ICCID=\"8986\"/>");
        ASSERT_EQ(reporter.reports.size(), 1u);
        // substr(0, 5) is "NEW-1" or "NEW-2" without the suffix.
        EXPECT_EQ(reporter.reports[0].id, searched.substr(0, 5));
        EXPECT_EQ(reporter.reports[0].isolationId, isolation);
    }
}

TEST_F(DeviceChecksTest, MixedUpCamerasAreReportedUnderTheOwnerOfTheId)
{
    app.m_accessToken = "tok";
    Bind({Cam("SN0", "ID-A"), Cam("SN1", "X1"), Cam("SN2", "X2"), Cam("SN3", "X3"), Cam("SN4", "X4"),
          Cam("SN5", "ID-B")});
    MarkLines();
    // Window 0's answer names ID-B, held by SN5 in window 5: the report carries SN5's serial and
    // uuid.
    Answer(0, TQ_CMD_GET_4G_STATUS, "<Network4GStatus ICCID=\"8986\" P2PID=\"ID-B\"/>");
    ASSERT_EQ(reporter.reports.size(), 1u);
    EXPECT_EQ(reporter.reports[0].sn, "SN5");
    EXPECT_EQ(reporter.reports[0].uuid, "uuid-SN5");
    EXPECT_THAT(Lines(0), ElementsAre("4G 卡号: 8986", "上报: ID-B - ID-A - 8986 - SN0"));
    // The success line goes to window 5, the owner of the ID, not to the window that answered.
    EXPECT_THAT(Lines(5), ElementsAre("上传设备成功"));

    // An ID no window holds: a failure line, a box naming window 1 and both IDs, and no report.
    Answer(0, TQ_CMD_GET_4G_STATUS, "<Network4GStatus ICCID=\"8986\" P2PID=\"ID-NOBODY\"/>");
    EXPECT_EQ(Lines(0).back(), "上传失败，设备错乱");
    ASSERT_EQ(prompt.shown.size(), 1u);
    EXPECT_EQ(prompt.shown[0].text, "上传失败，窗口【1】设备错乱 ID-NOBODY--ID-A");
    EXPECT_EQ(reporter.reports.size(), 1u);
}

TEST_F(DeviceChecksTest, ReportOutcomes)
{
    app.m_accessToken = "tok";
    Bind({Cam("SN0", "ID-0")});
    struct Case {
        int result;
        std::string answer;
        std::string line; // last window line
        std::string box;  // empty: none
    } cases[] = {
        {-2, "", "上传设备失败：网络错误", ""},
        {0, "{\"success\":false,\"code\":100000005,\"message\":\"expired\"}", "上报: ID-0 - ID-0 - 1 - SN0",
         "登录已过期,请重新打开软件"},
        {0, "{\"success\":false,\"code\":100000004}", "上报: ID-0 - ID-0 - 1 - SN0", "登录已过期,请重新打开软件"},
        {0, "{\"success\":false,\"code\":2001,\"message\":\"重复设备\"}", "上传设备失败[2001]]:重复设备",
         "窗口1,上传设备失败[2001]]:重复设备"},
        {0, "<html>500</html>", "上传设备失败[0]]:服务器应答无法解析", "窗口1,上传设备失败[0]]:服务器应答无法解析"},
        {0, "{\"success\":\"yes\",\"code\":\"7\",\"message\":3}", "上传设备失败[7]]:", "窗口1,上传设备失败[7]]:"},
        // nested beyond the parser's limit: a failed report, not an exception through the event loop
        {0, std::string(10000, '['), "上传设备失败[0]]:服务器应答无法解析",
         "窗口1,上传设备失败[0]]:服务器应答无法解析"},
        {0, "{\"success\":true,\"data\":" + std::string(10000, '[') + std::string(10000, ']') + "}",
         "上传设备失败[0]]:服务器应答无法解析", "窗口1,上传设备失败[0]]:服务器应答无法解析"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        prompt.shown.clear();
        reporter.result = c.result;
        reporter.answer = c.answer;
        // ICCID "1" is why the report lines read "- 1 -".
        Answer(0, TQ_CMD_GET_4G_STATUS, "<Network4GStatus ICCID=\"1\"/>");
        EXPECT_EQ(Lines(0).back(), c.line);
        if (c.box.empty()) {
            EXPECT_TRUE(prompt.shown.empty());
        } else {
            ASSERT_EQ(prompt.shown.size(), 1u);
            EXPECT_EQ(prompt.shown[0].text, c.box);
            EXPECT_EQ(prompt.shown[0].caption, "");
        }
    }
}

// The cloud holds each answer back; the UI thread goes on meanwhile (other windows' answers,
// other posted work), and the outcome lines arrive in order once the cloud answers.
TEST_F(DeviceChecksTest, ASlowCloudNeverHoldsTheUiThread)
{
    UseCloud();
    Bind({Cam("SN0", "ID-0"), Cam("SN1", "ID-1")});
    MarkLines();
    // Each cloud answer is held back 1500 ms.
    server.SetFault(FakeCloud::Fault::Slow, 1500);
    const auto began = std::chrono::steady_clock::now();
    Answer(0, TQ_CMD_GET_4G_STATUS, "<Network4GStatus ICCID=\"8986\"/>");
    Answer(1, TQ_CMD_GET_4G_STATUS, "<Network4GStatus ICCID=\"8987\"/>");
    bool ran = false;
    poster.Post([&ran] { ran = true; });
    poster.Drain();
    Answer(0, TQ_CMD_GET_FIRMWARE_VERSION, "<RESPONSE_PARAM FileSystemVersion=\"V5\" />");
    // All this in under 700 ms shows no answer or post waited for the cloud.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(700));
    EXPECT_TRUE(ran);
    EXPECT_THAT(Lines(0), ElementsAre("4G 卡号: 8986", "上报: ID-0 - ID-0 - 8986 - SN0", "V5"));
    EXPECT_THAT(Lines(1), ElementsAre("4G 卡号: 8987", "上报: ID-1 - ID-1 - 8987 - SN1"));

    // The third line of window 1 is its outcome; by then window 0's has come too.
    ASSERT_TRUE(DrainUntil([&] { return Lines(1).size() == 3; }));
    EXPECT_EQ(Lines(0).back(), "上传设备成功");
    EXPECT_EQ(Lines(1).back(), "上传设备成功");
    const auto reports = server.Reports(); // one call after the other, in the order made
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_NE(reports[0].find("\"sn\":\"SN0\""), std::string::npos);
    EXPECT_NE(reports[1].find("\"sn\":\"SN1\""), std::string::npos);
    EXPECT_TRUE(prompt.shown.empty());
}

// A camera that leaves its window while the cloud answers gets no lines there, not even when it
// is bound again in the same window or another camera takes its place; the failure box is
// still shown, naming the window the camera was reported from.
TEST_F(DeviceChecksTest, AnOutcomeForACameraThatLeftItsWindowGoesNowhere)
{
    UseCloud();
    run->m_warnSearched = 0;
    run->m_warnLogined = 0;
    Bind({Cam("SN0", "ID-0"), Cam("SN1", "ID-1")});
    // Every answer is held back 800 ms and is a failure, so each report ends in a box.
    server.SetFault(FakeCloud::Fault::Slow, 800);
    server.SetCannedAnswer(200, "application/json", "{\"success\":false,\"code\":2001,\"message\":\"dup\"}");
    Answer(0, TQ_CMD_GET_4G_STATUS, "<Network4GStatus ICCID=\"8986\"/>");
    Answer(1, TQ_CMD_GET_4G_STATUS, "<Network4GStatus ICCID=\"8987\"/>");
    run->Stop();
    // SN0 is bound again in window 0 and SN5 takes window 1; lines are marked after this, so only
    // outcome lines would count.
    Bind({Cam("SN0", "ID-0"), Cam("SN5", "ID-5")});
    MarkLines();
    ASSERT_TRUE(DrainUntil([&] { return prompt.shown.size() == 2; }));
    EXPECT_THAT(Lines(0), IsEmpty());
    EXPECT_THAT(Lines(1), IsEmpty());
    EXPECT_EQ(prompt.shown[0].text, "窗口1,上传设备失败[2001]]:dup");
    // The boxes name windows 1 and 2, those the reports came from.
    EXPECT_EQ(prompt.shown[1].text, "窗口2,上传设备失败[2001]]:dup");

    // the camera still in its window gets the line and the box
    prompt.shown.clear();
    // A report made by the camera now in window 1 gets its line there.
    Answer(1, TQ_CMD_GET_4G_STATUS, "<Network4GStatus ICCID=\"8988\"/>");
    ASSERT_TRUE(DrainUntil([&] { return prompt.shown.size() == 1; }));
    EXPECT_EQ(Lines(1).back(), "上传设备失败[2001]]:dup");
}

// Closing the station while reports are under way: nothing of them reaches the checks that are
// gone, and the close does not wait for the cloud.
TEST_F(DeviceChecksTest, ReportsUnderWayAreDroppedWithTheChecks)
{
    UseCloud();
    Bind({Cam("SN0", "ID-0")});
    MarkLines();
    // Answers held back 30 s, far beyond the 3 s the close may take.
    server.SetFault(FakeCloud::Fault::Slow, 30000);
    Answer(0, TQ_CMD_GET_4G_STATUS, "<Network4GStatus ICCID=\"8986\"/>");
    Answer(0, TQ_CMD_GET_4G_STATUS, "<Network4GStatus ICCID=\"8986\"/>");
    const auto began = std::chrono::steady_clock::now();
    checks.reset();
    cloud.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
    // Anything posted before the close would run here; none reaches the windows or the prompt.
    poster.Drain();
    EXPECT_EQ(Lines(0).size(), 4u); // the two "4G 卡号" and "上报" lines, nothing after them
    EXPECT_TRUE(prompt.shown.empty());
}
