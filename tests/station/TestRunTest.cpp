/*
 * Drives CTestRun through TestRunFixtureOf with a ScriptedCameraSdk and a ManualScheduler. Build
 * creates the run over a grid of windows, Start begins the search, and each scheduler Advance
 * fires the timed search poll. Each poll binds the listed cameras to windows, either in list order
 * or, with automatic IP, by moving each camera to its window's address through ModifyIPC. Event
 * and Response feed the library's callbacks for a login handle, and Stop releases every binding.
 * The tests cover the address plan and its limits, rebinding when the search list changes, the
 * login and reboot sequences, and results that arrive too late to count.
 */
#include "sdk/TqNetSdkCodes.h"
#include "tests/support/TempDir.h"
#include "tests/support/station/TestRunFixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

class TestRunFixture : public TestRunFixtureOf<ScriptedCameraSdk> {
protected:
    void SetUp() override { app.m_accessToken.clear(); }

    void Build(int rows, int cols, const char* station = "10.0.5.7") { TestRunFixtureOf::Build(rows, cols, station); }
};

// A host on the 10.0.5 subnet; window w's planned address is Ip(201 + w).
std::string Ip(int host)
{
    return "10.0.5." + std::to_string(host);
}

} // namespace

TEST_F(TestRunFixture, InitialisationSetsUpTheLibraryInOrder)
{
    Build(2, 3);
    // Build sets up the library in exactly this order, and the run itself is the status callback's
    // user pointer.
    EXPECT_THAT(sdk.calls, ElementsAre("Init", "LoadVendorId", "SetAutoReconnect(0,1)", "SetStatusEventCallBack",
                                       "SetAUXResponseCallBack"));
    EXPECT_EQ(sdk.statusUser, run.get());
}

TEST_F(TestRunFixture, StartTwiceStartsOnce)
{
    Build(2, 3);
    // A second Start while running changes nothing: one search start and one broadcast.
    run->Start();
    run->Start();
    EXPECT_EQ(sdk.CallsNamed("StartSearchIPC").size(), 1u);
    EXPECT_EQ(sdk.CallsNamed("SendSearchMsg").size(), 1u); // the first broadcast goes out at once
    EXPECT_TRUE(controls.running);
    EXPECT_THAT(windows->Texts(0), ElementsAre("开始测试，正在搜索设备，请稍后... 本机地址10.0.5.7（test），"
                                               "测试窗口地址10.0.5.201-10.0.5.206"));
    // The first poll is due 1000 ms after Start, and broadcasts repeat every 1500 ms, so 4500 ms
    // more adds three to the first.
    EXPECT_EQ(scheduler.DueIn(CTestRun::kTimerSearchPoll), 1000);
    scheduler.Advance(1500 * 3);
    EXPECT_EQ(sdk.CallsNamed("SendSearchMsg").size(), 4u);
}

TEST_F(TestRunFixture, WithoutAutoIpTheNthCameraGoesToWindowN)
{
    app.m_autoModifyIP = 0;
    Build(2, 3);
    // Eight cameras for six windows. Without automatic IP the first six in list order take windows
    // 0-5, and the other two stay unbound.
    for (int i = 0; i < 8; ++i) {
        sdk.cameras.push_back(
            ScriptedCameraSdk::Camera("SN" + std::to_string(i), "192.168.1." + std::to_string(10 + i)));
    }
    run->Start();
    scheduler.Advance(1000);
    EXPECT_EQ(run->BoundCount(), 6);
    for (int w = 0; w < 6; ++w) {
        ASSERT_NE(run->SlotDevice(w), nullptr);
        EXPECT_EQ(run->SlotDevice(w)->Serial(), "SN" + std::to_string(w));
    }
    // Window 1 shows the camera's model, address and serial line, then the login line with its
    // handle.
    EXPECT_THAT(windows->Texts(1),
                ElementsAre("192.168.1.11  T20:192.168.1.11:SN1", "192.168.1.11  正在登录设备 lUserID = 101"));
    EXPECT_EQ(sdk.CallsNamed("Login").size(), 6u);
    // After the first poll the next one is due 2000 ms later.
    EXPECT_EQ(scheduler.DueIn(CTestRun::kTimerSearchPoll), 2000);
    scheduler.Advance(2000); // the next poll binds nobody new
    EXPECT_EQ(run->BoundCount(), 6);
    EXPECT_TRUE(sdk.CallsNamed("ModifyIPC").empty());
}

TEST_F(TestRunFixture, CountWaitOnlyWithACloudToken)
{
    // The same setup runs with and without a token, resetting the scripted library and the
    // scheduler each round.
    for (bool token : {true, false}) {
        SCOPED_TRACE(token);
        sdk = ScriptedCameraSdk{};
        scheduler = ManualScheduler{};
        app.m_accessToken = token ? "tok" : "";
        app.m_autoModifyIP = 1;
        Build(2, 3);
        for (int i = 0; i < 4; ++i) {
            sdk.cameras.push_back(ScriptedCameraSdk::Camera("SN" + std::to_string(i), "192.168.1.168"));
        }
        run->Start();
        scheduler.Advance(1000);
        if (token) {
            // With a token the run holds off binding for four polls 1500 ms apart while PollWait
            // counts 1 to 4, and the fifth poll binds all four cameras. Without a token they bind
            // at the first poll.
            for (int wait = 1; wait <= 4; ++wait) {
                EXPECT_EQ(run->BoundCount(), 0);
                EXPECT_EQ(run->PollWait(), wait);
                EXPECT_EQ(scheduler.DueIn(CTestRun::kTimerSearchPoll), 1500);
                scheduler.Advance(1500);
            }
        }
        EXPECT_EQ(run->BoundCount(), 4);
        run->Stop();
    }
}

TEST_F(TestRunFixture, AddressPlanMovesEveryCameraToItsWindow)
{
    app.m_autoModifyIP = 1;
    Build(2, 2);
    // B already sits at .203, window 2's address, so it takes that window without a change. A, C
    // and D fill windows 0, 1 and 3 in list order. ModifyIPC's first argument is the camera's
    // index in the search list.
    sdk.cameras = {ScriptedCameraSdk::Camera("A", "192.168.1.168"), ScriptedCameraSdk::Camera("B", Ip(203)),
                   ScriptedCameraSdk::Camera("C", "192.168.1.168"), ScriptedCameraSdk::Camera("D", "192.168.1.168")};
    run->Start();
    scheduler.Advance(1000);
    EXPECT_EQ(run->SlotDevice(2)->Serial(), "B"); // already at window 2's address: never modified
    EXPECT_EQ(run->SlotDevice(0)->Serial(), "A");
    EXPECT_EQ(run->SlotDevice(1)->Serial(), "C");
    EXPECT_EQ(run->SlotDevice(3)->Serial(), "D");
    EXPECT_THAT(sdk.CallsNamed("ModifyIPC"),
                ElementsAre("ModifyIPC(0,10.0.5.201,255.255.255.0,10.0.5.1,0,admin,580247)",
                            "ModifyIPC(2,10.0.5.202,255.255.255.0,10.0.5.1,0,admin,580247)",
                            "ModifyIPC(3,10.0.5.204,255.255.255.0,10.0.5.1,0,admin,580247)"));
    EXPECT_EQ(windows->Texts(1).at(0), "修改IP为10.0.5.202(C 192.168.1.168)"); // not bound yet: named
    EXPECT_EQ(run->SlotDevice(1)->Ip(), Ip(202));
    for (int w = 0; w < 4; ++w) {
        // Each window's shown address is the one the plan assigned it.
        EXPECT_EQ(run->WindowIp(w), run->AssignedAddress(w));
    }
    scheduler.Advance(2000); // everyone is where it belongs: nothing more happens
    EXPECT_EQ(sdk.CallsNamed("ModifyIPC").size(), 3u);

    // a bound camera that shows up elsewhere is moved back; only its P2P ID is compared
    std::strcpy(sdk.cameras[0].ipAddr, "192.168.1.168");
    scheduler.Advance(2000);
    EXPECT_EQ(sdk.CallsNamed("ModifyIPC").back(), "ModifyIPC(0,10.0.5.201,255.255.255.0,10.0.5.1,0,admin,580247)");
    EXPECT_EQ(run->BoundCount(), 4);
}

TEST_F(TestRunFixture, FailedAddressChangeLeavesTheWindowFree)
{
    app.m_autoModifyIP = 1;
    Build(1, 2);
    sdk.cameras = {ScriptedCameraSdk::Camera("A", "192.168.1.168")};
    // ModifyIPC is scripted to return -1 for the first camera, so the window stays free and shows
    // the asked line followed by the failed line.
    sdk.modifyResult[0] = -1;
    run->Start();
    scheduler.Advance(1000);
    EXPECT_EQ(run->SlotDevice(0), nullptr);
    EXPECT_THAT(
        windows->Texts(0),
        ElementsAre("开始测试，正在搜索设备，请稍后... 本机地址10.0.5.7（test），测试窗口地址10.0.5.201-10.0.5.202",
                    "修改IP为10.0.5.201(A 192.168.1.168)", "修改IP失败！(A 192.168.1.168)"));
    // With the scripted failure cleared, the retry at the next poll succeeds.
    sdk.modifyResult.clear();
    scheduler.Advance(2000); // tried again at the next poll
    ASSERT_NE(run->SlotDevice(0), nullptr);
}

TEST_F(TestRunFixture, MoreCamerasThanWindowsWithAutoIp)
{
    app.m_autoModifyIP = 1;
    Build(1, 2);
    // Five cameras for two windows: only two changes are asked, so spare cameras are never moved.
    for (int i = 0; i < 5; ++i) {
        sdk.cameras.push_back(ScriptedCameraSdk::Camera("SN" + std::to_string(i), "192.168.1.168"));
    }
    run->Start();
    scheduler.Advance(1000);
    EXPECT_EQ(run->BoundCount(), 2);
    EXPECT_EQ(sdk.CallsNamed("ModifyIPC").size(), 2u);
}

// An 8 x 8 grid has ten windows past .254: they get no address change (once .255 and 10.0.6.x
// went to cameras), a line saying so, and no camera; the rest is the usual plan.
TEST_F(TestRunFixture, WindowsPastTheLastAddressGetNoCameraAndSaySo)
{
    // 64 windows from .201: .201-.254 cover windows 0-53, and windows 54-63 (numbered 55-64 on
    // screen) get no address at all.
    app.m_autoModifyIP = 1;
    Build(8, 8);
    for (int i = 0; i < 70; ++i) {
        sdk.cameras.push_back(ScriptedCameraSdk::Camera("SN" + std::to_string(i), "192.168.1.168"));
    }
    // A camera listed with an empty address, which must never match a window.
    sdk.cameras.push_back(ScriptedCameraSdk::Camera("NOIP", ""));
    run->Start();
    EXPECT_EQ(windows->Texts(0).at(0),
              "开始测试，正在搜索设备，请稍后... 本机地址10.0.5.7（test），测试窗口地址10.0.5.201-"
              "10.0.5.254，窗口55-64超出可分配地址范围，不修改IP");
    for (int w : {54, 60, 63}) {
        EXPECT_THAT(windows->Texts(w), ElementsAre("窗口" + std::to_string(w + 1) + "超出可分配地址范围，不修改IP"));
    }
    EXPECT_THAT(windows->Texts(53), IsEmpty());
    // Three polls: the first at 1000 ms, then two more 2000 ms apart.
    for (int poll = 0; poll < 3; ++poll) {
        scheduler.Advance(poll == 0 ? 1000 : 2000);
    }
    const auto modified = sdk.CallsNamed("ModifyIPC");
    // One change per window that has an address, the last sending list index 53 to .254.
    ASSERT_EQ(modified.size(), 54u);
    EXPECT_EQ(modified.back(), "ModifyIPC(53,10.0.5.254,255.255.255.0,10.0.5.1,0,admin,580247)");
    for (int w = 0; w < 54; ++w) {
        ASSERT_NE(run->SlotDevice(w), nullptr);
        EXPECT_EQ(run->SlotDevice(w)->Ip(), Ip(201 + w));
    }
    for (int w = 54; w < 64; ++w) {
        EXPECT_EQ(run->SlotDevice(w), nullptr) << w;
        EXPECT_EQ(windows->Texts(w).size(), 1u) << w;
        // Windows past the range have no planned address at all, not an out-of-range one.
        EXPECT_EQ(run->AssignedAddress(w), "");
    }
    EXPECT_EQ(run->FindDeviceBySerial("NOIP"), nullptr); // no empty address matches a window
    EXPECT_EQ(run->BoundCount(), 54);
    // Both warnings are turned off so that Stop shows no mismatch box for the 64 windows.
    run->m_warnSearched = 0;
    run->m_warnLogined = 0;
    run->Stop();
}

// A station on one of the windows' addresses: that window takes no camera, the others go on.
TEST_F(TestRunFixture, TheWindowOnTheStationsOwnAddressTakesNoCamera)
{
    app.m_autoModifyIP = 1;
    // The station sits at .203, window 2's planned address. That window is left out and says so at
    // Start, before any poll.
    Build(2, 2, "10.0.5.203");
    for (int i = 0; i < 4; ++i) {
        sdk.cameras.push_back(ScriptedCameraSdk::Camera("SN" + std::to_string(i), "192.168.1.168"));
    }
    run->Start();
    EXPECT_THAT(windows->Texts(2), ElementsAre("窗口3的地址10.0.5.203是本机地址，不修改IP"));
    for (int poll = 0; poll < 3; ++poll) {
        scheduler.Advance(poll == 0 ? 1000 : 2000);
    }
    // No change ever targets the station's own address.
    for (const std::string& call : sdk.CallsNamed("ModifyIPC")) {
        EXPECT_EQ(call.find("10.0.5.203"), std::string::npos) << call;
    }
    EXPECT_EQ(run->SlotDevice(2), nullptr);
    for (int w : {0, 1, 3}) {
        ASSERT_NE(run->SlotDevice(w), nullptr) << w;
        EXPECT_EQ(run->SlotDevice(w)->Ip(), Ip(201 + w));
    }
    run->m_warnSearched = 0;
    run->m_warnLogined = 0;
    run->Stop();
}

// The start line names the plan only when the plan is used; the debug log has it either way.
TEST_F(TestRunFixture, StartLineNamesTheStationsAddressWithAutoIp)
{
    TempDir dir;
    // The debug log is written to the working folder, so that folder is set to a temporary
    // directory before logging starts.
    app.m_workingFolder = dir.Path();
    app.StartDebugLog();
    for (int autoIp : {1, 0}) {
        SCOPED_TRACE(autoIp);
        app.m_autoModifyIP = autoIp;
        Build(1, 2, "");
        run->m_station = StationAddress{};
        run->Start();
        // The start line on screen names the plan only with automatic IP; window 1 gets no line
        // either way.
        EXPECT_THAT(
            windows->Texts(0),
            ElementsAre(
                autoIp ? "开始测试，正在搜索设备，请稍后... 未找到本机地址，测试窗口地址192.168.1.201-192.168.1.202"
                       : "开始测试，正在搜索设备，请稍后..."));
        EXPECT_THAT(windows->Texts(1), IsEmpty());
        run->Stop();
    }
    app.StopDebugLog();
    const std::string log = ReadFileBytes(dir / "debuglog.txt");
    // Each mode writes its own CRLF-ended log line, and both give the plan.
    for (const char* line : {"开始测试，自动修改IP，未找到本机地址，测试窗口地址192.168.1.201-192.168.1.202\r\n",
                             "开始测试，不修改IP，未找到本机地址，测试窗口地址192.168.1.201-192.168.1.202\r\n"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
}

TEST_F(TestRunFixture, LoginEventSendsTheChecksThenRebootsAndStreamsAfterReconnect)
{
    app.m_autoModifyIP = 0;
    // With automatic reboot on, the first login sends the checks and then reboots the camera.
    app.m_autoReboot = 1;
    Build(1, 1);
    sdk.cameras = {ScriptedCameraSdk::Camera("SN0", "192.168.1.20")};
    run->Start();
    scheduler.Advance(1000);
    const int h = run->SlotDevice(0)->m_loginHandle;
    // The call list is cleared so that only the calls the login event causes are checked.
    sdk.calls.clear();
    Event(h, TQ_EVENT_LOGGED_IN);
    ASSERT_GE(sdk.calls.size(), 7u);
    // The first call carries TimeSettingText of the current time, so only its prefix is compared.
    EXPECT_EQ(sdk.calls[0].rfind("SystemControl(100,1064,0,<REQUEST_PARAM tv_sec=\"", 0), 0u);
    EXPECT_THAT(std::vector<std::string>(sdk.calls.begin() + 1, sdk.calls.end()),
                ElementsAre("SystemControl(100,1012,0,)", "GetDVRConfig(100,504)", "SystemControl(100,1014,0,)",
                            "SystemControl(100,1050,0,)", "GetDVRConfig(100,306)", "RebootDVR(100)"));
    // A lost connection followed by another login counts as the reboot succeeding. Only then is
    // the video requested, and it starts once.
    Event(h, TQ_EVENT_CONNECTION_LOST);
    Event(h, TQ_EVENT_LOGGED_IN);
    auto texts = windows->Texts(0);
    std::vector<std::string> tail(texts.end() - 5, texts.end());
    EXPECT_THAT(tail, ElementsAre("192.168.1.20  设备登录成功", "192.168.1.20  重启设备等待设备重启",
                                  "192.168.1.20  连接失败，自动重连中!", "192.168.1.20  设备重启成功",
                                  "192.168.1.20  请求视频流成功"));
    EXPECT_THAT(video.started, ElementsAre("SN0:0:1"));
    // The camera counts as logged in once, not once per login event.
    EXPECT_EQ(run->LoginedCount(), 1u);
}

TEST_F(TestRunFixture, FirstLoginWithoutRebootAsksForAudioOrStreams)
{
    struct Case {
        int audio;
        int twoChannel;
        int streamResult;
        std::vector<std::string> lines;
        std::vector<std::string> streams;
    };
    // With the audio test on, login asks for the audio configuration and starts no video yet.
    // Without it, video starts at once. A type containing "2CHN" starts a different stream, and
    // video.result -1 makes that request fail.
    const Case cases[] = {
        {1, 0, 0, {"设备登录成功", "获取音频配置"}, {}},
        {0, 0, 0, {"设备登录成功", "请求视频流成功"}, {"SN0:0:1"}},
        {0, 1, -1, {"设备登录成功", "请求视频流失败"}, {"SN0:1:1"}},
    };
    for (const Case& c : cases) {
        sdk = ScriptedCameraSdk{};
        video = RecordingVideo{};
        scheduler = ManualScheduler{};
        app.m_autoModifyIP = 0;
        app.m_autoReboot = 0;
        app.m_audioTest = c.audio;
        video.result = c.streamResult;
        Build(1, 1);
        sdk.cameras = {
            ScriptedCameraSdk::Camera("SN0", "192.168.1.20", c.twoChannel ? "NVS-IPCAM-2CHN-X1" : "NVS-IPCAM-X1")};
        run->Start();
        scheduler.Advance(1000);
        Event(run->SlotDevice(0)->m_loginHandle, TQ_EVENT_LOGGED_IN);
        auto texts = windows->Texts(0);
        std::vector<std::string> tail(texts.end() - 2, texts.end());
        for (auto& t : tail) {
            // The address prefix is cut off so that each case lists only the message.
            t = t.substr(std::string("192.168.1.20  ").size());
        }
        EXPECT_EQ(tail, c.lines);
        EXPECT_EQ(video.started, c.streams);
        // The audio configuration is asked for exactly when the audio test is on.
        EXPECT_EQ(sdk.CallsNamed("GetDVRConfig(100,502)").size(), c.audio ? 1u : 0u);
        run->Stop();
    }
}

TEST_F(TestRunFixture, LoginFailureKeepsTheSlotWithoutHandle)
{
    app.m_autoModifyIP = 0;
    Build(1, 1);
    sdk.cameras = {ScriptedCameraSdk::Camera("SN0", "192.168.1.20")};
    run->Start();
    scheduler.Advance(1000);
    int h = run->SlotDevice(0)->m_loginHandle;
    // A failed login clears the handle, but the camera keeps its window.
    Event(h, TQ_EVENT_LOGIN_FAILED);
    EXPECT_EQ(run->SlotDevice(0)->m_loginHandle, 0);
    EXPECT_EQ(windows->Texts(0).back(), "192.168.1.20  设备登陆失败");
    size_t before = windows->lines[0].size();
    Event(h, TQ_EVENT_LOGGED_IN); // the handle is gone: dropped
    // An unknown handle is ignored too, and neither event adds a line.
    Event(777, TQ_EVENT_LOGGED_IN);
    EXPECT_EQ(windows->lines[0].size(), before);
}

TEST_F(TestRunFixture, StopShowsBothWarningsThenResetsAfterOneMillisecond)
{
    app.m_autoModifyIP = 0;
    Build(2, 3);
    for (int i = 0; i < 3; ++i) {
        sdk.cameras.push_back(ScriptedCameraSdk::Camera("SN" + std::to_string(i), "192.168.1.2" + std::to_string(i)));
    }
    run->Start();
    scheduler.Advance(1000);
    // Only window 0 logs in. Three cameras found and one logged in both differ from six windows,
    // so one box carries both warnings.
    Event(run->SlotDevice(0)->m_loginHandle, TQ_EVENT_LOGGED_IN);
    controls.startEnabled = false;
    run->Stop();
    ASSERT_EQ(prompt.shown.size(), 1u);
    EXPECT_EQ(prompt.shown[0].caption, "警告");
    EXPECT_EQ(prompt.shown[0].text, "\r\n\r\n本次测试共搜索到摄像机数量为3,\r\n视频窗口数量为6,数量不匹配!!!"
                                    "\r\n\r\n本次测试共登录成功的摄像机数量为1,\r\n视频窗口数量为6,数量不匹配!!!");
    EXPECT_FALSE(controls.running);
    EXPECT_FALSE(run->Testing());
    // Stop unbinds every window and zeroes both counts right away.
    EXPECT_EQ(run->SlotDevice(0), nullptr);
    EXPECT_EQ(run->BoundCount(), 0);
    EXPECT_EQ(run->LoginedCount(), 0u);
    EXPECT_EQ(windows->cleared, 0); // the lines stay for reading until the next start
    EXPECT_TRUE(windows->HasLine(0, "已停止测试"));
    // The start control stays disabled until a 1 ms timer enables it again.
    EXPECT_FALSE(controls.startEnabled);
    scheduler.Advance(1);
    EXPECT_TRUE(controls.startEnabled);
    EXPECT_EQ(windows->resets, 1); // the start's only
    EXPECT_TRUE(windows->HasLine(0, "已停止测试"));
    // Neither the search poll nor the broadcast timer outlives the stop.
    EXPECT_FALSE(scheduler.IsPending(CTestRun::kTimerSearchPoll));
    EXPECT_FALSE(scheduler.IsPending(CTestRun::kTimerBroadcast));

    // warnings off: no box
    prompt.shown.clear();
    run->m_warnSearched = 0;
    run->m_warnLogined = 0;
    // With both warnings off, Stop shows no box even though the counts differ.
    run->Start();
    EXPECT_EQ(windows->resets, 2); // the start clears the last run's windows
    scheduler.Advance(1000);
    run->Stop();
    EXPECT_TRUE(prompt.shown.empty());
}

TEST_F(TestRunFixture, ResponsesReachTheChecksOnlyWhileTheWindowShowsTheCamera)
{
    app.m_autoModifyIP = 0;
    Build(1, 2);
    sdk.cameras = {ScriptedCameraSdk::Camera("SN0", "192.168.1.20")};
    std::vector<std::string> got;
    // Records each response the run forwards, with the serial, window, command, result and text.
    run->onResponse = [&](CDevice& d, int window, unsigned cmd, unsigned result, const std::string& text) {
        got.push_back(d.Serial() + "/" + std::to_string(window) + "/" + std::to_string(cmd) + "/" +
                      std::to_string(result) + "/" + text);
    };
    run->Start();
    scheduler.Advance(1000);
    int h = run->SlotDevice(0)->m_loginHandle;
    // The top byte of the command word reaches the hook as the result, 3 here, and the rest as the
    // command.
    Response(h, (3u << 24) | TQ_CMD_GET_FIRMWARE_VERSION, "<RESPONSE_PARAM FileSystemVersion=\"v1\"/>");
    EXPECT_THAT(got, ElementsAre("SN0/0/1012/3/<RESPONSE_PARAM FileSystemVersion=\"v1\"/>"));
    run->ClearWindow(0); // the window no longer shows this camera
    Response(h, TQ_CMD_GET_FIRMWARE_VERSION, "x");
    // A response for an unknown handle is dropped as well.
    Response(999, TQ_CMD_GET_FIRMWARE_VERSION, "x");
    EXPECT_EQ(got.size(), 1u);
    run->Stop();
    // Nothing is forwarded after Stop.
    Response(h, TQ_CMD_GET_FIRMWARE_VERSION, "after stop");
    EXPECT_EQ(got.size(), 1u);
}

TEST_F(TestRunFixture, IsolationSuffixRules)
{
    app.m_autoModifyIP = 0;
    Build(1, 1);
    // The P2P ID "ABCD@001" is split at '@'. The part before it becomes the P2P ID and the rest
    // the isolation id, while the window shows the whole text.
    sdk.cameras = {ScriptedCameraSdk::Camera("SN0", "192.168.1.20", "NVS-IPCAM-T20", "ABCD@001")};
    run->Start();
    scheduler.Advance(1000);
    EXPECT_EQ(run->SlotDevice(0)->P2pId(), "ABCD");
    EXPECT_EQ(run->FindDeviceByP2PId("ABCD"), run->SlotDevice(0));
    EXPECT_THAT(windows->Texts(0), ::testing::Contains("192.168.1.20  P2PID:ABCD@001"));
    size_t before = windows->lines[0].size();
    scheduler.Advance(2000); // same ID with the suffix again: nothing new
    EXPECT_EQ(windows->lines[0].size(), before);
    // A new P2P ID at another address, for the same serial, is taken as the same camera and adds
    // one line with the new ID.
    std::strcpy(sdk.cameras[0].p2pId, "WXYZ");
    std::strcpy(sdk.cameras[0].ipAddr, "192.168.1.99");
    scheduler.Advance(2000);
    EXPECT_EQ(windows->lines[0].size(), before + 1);
    EXPECT_EQ(windows->Texts(0).back(), "192.168.1.20  P2PID:WXYZ"); // model, IP and login stay
    EXPECT_EQ(run->SlotDevice(0)->Ip(), "192.168.1.20");
}

namespace {

IpcInfo Listed(const std::string& serial, const std::string& p2p)
{
    // Each serial letter gives its own address, A at .10, B at .11 and so on, so no two listed
    // cameras share an address.
    return ScriptedCameraSdk::Camera(serial, "192.168.1." + std::to_string(10 + (serial[0] - 'A')), "NVS-IPCAM-T20",
                                     p2p);
}

// "serial/P2P ID/isolation id" of the camera bound to the window, "" when it is free.
std::string Record(CTestRun& run, int window)
{
    const CDevice* d = run.SlotDevice(window);
    return d == nullptr ? "" : d->Serial() + "/" + d->P2pId() + "/" + d->m_isolationId;
}

} // namespace

TEST_F(TestRunFixture, WithoutAutoIpEveryRecordStaysWithItsCameraWhileTheSearchListChanges)
{
    // The library drops a camera silent for 10 s and appends it when it answers again, so the
    // list's indexes move under the windows.
    const IpcInfo a = Listed("A", "PA@001"), b = Listed("B", "PB"), c = Listed("C", "PC@001"), d = Listed("D", "PD");
    // A copy of A under another P2P ID, for the case where A comes back changed.
    IpcInfo a2 = a;
    std::strcpy(a2.p2pId, "PA2");
    struct Case {
        const char* what;
        std::vector<std::vector<IpcInfo>> polls;
        std::vector<std::string> records; // windows 0..2 after the last poll
        size_t logins;
        std::vector<std::string> logouts;
    };
    // Each case feeds its lists to successive polls and checks windows 0-2 after the last poll. In
    // every case but the last, each bound camera keeps its window whatever its index, and an
    // absent one keeps its window too. Only in the last case does D appear at A's index while A is
    // gone; D replaces A, A is logged out and a fourth login is made.
    const Case cases[] = {
        {"silent for a while, then appended", {{a, b, c}, {b, c}, {b, c, a}}, {"A/PA/001", "B/PB/", "C/PC/001"}, 3, {}},
        {"unplugged", {{a, b, c}, {a, c}}, {"A/PA/001", "B/PB/", "C/PC/001"}, 3, {}},
        {"two reboot and come back the other way round",
         {{a, b, c}, {c}, {c, b, a}},
         {"A/PA/001", "B/PB/", "C/PC/001"},
         3,
         {}},
        {"back with a new P2P ID at another index",
         {{a, b, c}, {b, c}, {b, c, a2}},
         {"A/PA2/", "B/PB/", "C/PC/001"},
         3,
         {}},
        {"a new camera where the window's camera is still listed",
         {{a, b, c}, {b, c, d}},
         {"A/PA/001", "B/PB/", "C/PC/001"},
         3,
         {}},
        {"a free window takes the next camera", {{a, b}, {a, b, d}}, {"A/PA/001", "B/PB/", "D/PD/"}, 3, {}},
        {"the window's camera has gone: another takes its place",
         {{a, b, c}, {d, b, c}},
         {"D/PD/", "B/PB/", "C/PC/001"},
         4,
         {"Logout(100)"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        sdk = ScriptedCameraSdk{};
        scheduler = ManualScheduler{};
        app.m_autoModifyIP = 0;
        Build(1, 3);
        run->Start();
        scheduler.Advance(1000);
        for (const auto& list : k.polls) {
            sdk.cameras = list;
            scheduler.Advance(2000);
        }
        for (int w = 0; w < 3; ++w) {
            EXPECT_EQ(Record(*run, w), k.records[static_cast<size_t>(w)]) << "window " << w;
            if (const CDevice* dev = run->SlotDevice(w)) {
                EXPECT_EQ(run->WindowSerial(w), dev->Serial());
                // No camera is bound to two windows, and each window's serial agrees with its
                // device.
                EXPECT_EQ(run->FindDeviceBySerial(dev->Serial()), dev); // bound once
            }
        }
        EXPECT_EQ(sdk.CallsNamed("Login").size(), k.logins);
        EXPECT_EQ(sdk.CallsNamed("Logout("), k.logouts);
        // Every case ends with all three windows bound.
        EXPECT_EQ(run->BoundCount(), 3);
        run->Stop();
    }
}

TEST_F(TestRunFixture, ACameraThatLeftIsReleasedLikeAtStopWhenAnotherTakesItsWindow)
{
    app.m_autoModifyIP = 0;
    app.m_audioTest = 0;
    Build(1, 2);
    // the run outlives this body (its close clears every window): the hooks own what they fill
    auto cleared = std::make_shared<std::vector<int>>();
    // Records which windows the run clears and which devices get responses.
    run->onClearWindow = [cleared](int w) { cleared->push_back(w); };
    auto answered = std::make_shared<std::vector<std::string>>();
    run->onResponse = [answered](CDevice& dev, int, unsigned, unsigned, const std::string&) {
        answered->push_back(dev.Serial());
    };
    sdk.cameras = {Listed("A", "PA"), Listed("B", "PB")};
    run->Start();
    scheduler.Advance(1000);
    const int oldHandle = run->SlotDevice(0)->m_loginHandle;
    Event(oldHandle, TQ_EVENT_LOGGED_IN); // logged in and streaming
    EXPECT_EQ(run->LoginedCount(), 1u);

    // A leaves the list and D appears at its index, so D takes window 0. A's video stops, its
    // handle is logged out and the window is cleared as at Stop, and then D's lines start.
    sdk.cameras = {Listed("D", "PD@001"), Listed("B", "PB")};
    scheduler.Advance(2000);
    EXPECT_EQ(Record(*run, 0), "D/PD/001");
    EXPECT_THAT(video.stopped, ElementsAre("A"));
    EXPECT_THAT(sdk.CallsNamed("Logout("), ElementsAre("Logout(" + std::to_string(oldHandle) + ")"));
    EXPECT_THAT(*cleared, ElementsAre(0)); // the 4G retry ends with the window
    EXPECT_THAT(windows->Texts(0),
                ElementsAre("原设备A已离线，更换为新设备", "192.168.1.13  T20:192.168.1.13:D",
                            "192.168.1.13  P2PID:PD@001", "192.168.1.13  正在登录设备 lUserID = 102"));
    EXPECT_EQ(run->WindowSerial(0), "D");
    // D has not logged in yet, so the logged-in count drops to 0 while two cameras stay bound.
    EXPECT_EQ(run->LoginedCount(), 0u);
    EXPECT_EQ(run->BoundCount(), 2);

    // what the old camera's link still delivers finds no camera
    Event(oldHandle, TQ_EVENT_LOGGED_IN);
    Response(oldHandle, TQ_CMD_GET_FIRMWARE_VERSION, "<RESPONSE_PARAM FileSystemVersion=\"A\"/>");
    EXPECT_TRUE(answered->empty());
    // Nothing from the old handle adds a line to window 0 or reaches onResponse.
    EXPECT_EQ(windows->Texts(0).size(), 4u);

    // the stop counts the cameras the windows hold: two bound, only D logged in
    Event(run->SlotDevice(0)->m_loginHandle, TQ_EVENT_LOGGED_IN);
    run->Stop();
    ASSERT_EQ(prompt.shown.size(), 1u);
    // Two bound cameras match the two windows, so only the logged-in warning shows.
    EXPECT_EQ(prompt.shown[0].text, "\r\n\r\n本次测试共登录成功的摄像机数量为1,\r\n视频窗口数量为2,数量不匹配!!!");
}

TEST_F(TestRunFixture, WithAutoIpACameraAtABoundWindowsAddressGetsAWindowOfItsOwn)
{
    app.m_autoModifyIP = 1;
    Build(1, 2);
    IpcInfo a = Listed("A", "PA"), b = Listed("B", "PB"), c = Listed("C", "PC");
    // A already has window 0's address, so it binds there without a change.
    std::strcpy(a.ipAddr, Ip(201).c_str());
    sdk.cameras = {a};
    run->Start();
    scheduler.Advance(1000);
    EXPECT_EQ(Record(*run, 0), "A/PA/");

    // B still has window 0's address from an earlier run: A keeps its window, B is moved
    std::strcpy(b.ipAddr, Ip(201).c_str());
    sdk.cameras = {a, b};
    scheduler.Advance(2000);
    EXPECT_EQ(Record(*run, 0), "A/PA/");
    EXPECT_EQ(Record(*run, 1), "B/PB/");
    // Only B, at list index 1, is moved.
    EXPECT_THAT(sdk.CallsNamed("ModifyIPC"),
                ElementsAre("ModifyIPC(1,10.0.5.202,255.255.255.0,10.0.5.1,0,admin,580247)"));

    // A has gone and C answers at its address: C takes window 0
    std::strcpy(c.ipAddr, Ip(201).c_str());
    // B stays and C appears at .201, where A was.
    sdk.cameras = {sdk.cameras[1], c};
    scheduler.Advance(2000);
    EXPECT_EQ(Record(*run, 0), "C/PC/");
    EXPECT_EQ(Record(*run, 1), "B/PB/");
    // Replacing a camera clears its window, so the replacement line comes first.
    EXPECT_EQ(windows->Texts(0).front(), "原设备A已离线，更换为新设备");
    EXPECT_EQ(run->BoundCount(), 2);
}

TEST_F(TestRunFixture, LoginUsesTheCamerasOwnLoginWhenItHasOne)
{
    app.m_autoModifyIP = 0;
    Build(1, 3);
    auto own = ScriptedCameraSdk::Camera("A", "192.168.1.1");
    // The camera's own user name and password are used first. With only a password, the user name
    // stays empty instead of taking the default. With neither, the run's defaults are used. The
    // port is 8000 in every case.
    std::strcpy(own.userName, "root");
    std::strcpy(own.password, "pw");
    auto passOnly = ScriptedCameraSdk::Camera("B", "192.168.1.2");
    std::strcpy(passOnly.password, "only");
    sdk.cameras = {own, passOnly, ScriptedCameraSdk::Camera("C", "192.168.1.3")};
    run->m_defaultUser = "op";
    run->m_defaultPassword = "secret";
    run->Start();
    scheduler.Advance(1000);
    EXPECT_THAT(sdk.CallsNamed("Login"), ElementsAre("Login(192.168.1.1,8000,root,pw)", "Login(192.168.1.2,8000,,only)",
                                                     "Login(192.168.1.3,8000,op,secret)"));
}

TEST_F(TestRunFixture, GarbageRecordsAndForeignCamerasAreHandledSafely)
{
    app.m_autoModifyIP = 0;
    Build(1, 3);
    IpcInfo garbage;
    // Every byte of the record is 'Z', so none of its text fields ends in a terminator. Only the
    // type prefix and a few numbers are set on top of that.
    std::memset(&garbage, 'Z', sizeof garbage);
    std::memcpy(garbage.deviceType, "NVS-IPCAM-", 10);
    garbage.controlPort = 65535;
    garbage.streamPort = -5;
    garbage.factoryMode = 0;
    // The NVR is not a tested camera, so window 0 stays empty and the garbage record goes to
    // window 1.
    sdk.cameras = {ScriptedCameraSdk::Camera("NVR", "192.168.1.1", "NVS-NVR-8"), garbage};
    run->Start();
    scheduler.Advance(1000);
    EXPECT_EQ(run->SlotDevice(0), nullptr); // not a tested camera: never shown
    ASSERT_NE(run->SlotDevice(1), nullptr);
    // The unterminated serial is read as 63 characters, and one OpenFactory call results in all.
    EXPECT_EQ(run->SlotDevice(1)->Serial().size(), 63u);
    EXPECT_EQ(sdk.CallsNamed("OpenFactory").size(), 1u);
}

TEST_F(TestRunFixture, CallbackBlocks)
{
    Build(1, 1);
    // Without a user pointer both callbacks return 0, and event 51 is refused with -1; none of
    // these posts anything.
    EXPECT_EQ(CTestRun::StatusEventCallBack(1, 4, "x", nullptr), 0);
    EXPECT_EQ(CTestRun::ResponseCallBack(1, 4, "x", nullptr), 0);
    EXPECT_EQ(CTestRun::StatusEventCallBack(1, 51, "x", run.get()), -1);
    EXPECT_EQ(poster.Pending(), 0u);
    // An event with null text and a 20000-byte response are both accepted, posting one block each.
    EXPECT_EQ(CTestRun::StatusEventCallBack(1, 2, nullptr, run.get()), 0);
    std::string big(20000, 'q');
    EXPECT_EQ(CTestRun::ResponseCallBack(1, 0xFF0003F4u, big.c_str(), run.get()), 0);
    EXPECT_EQ(poster.Pending(), 2u);
    poster.Drain();
    EXPECT_EQ(RawEventSize(23), 168);
    EXPECT_EQ(RawEventSize(30), 1360);
    EXPECT_EQ(RawEventSize(4), -1);
    // posted blocks of a run that has gone are dropped
    EXPECT_EQ(CTestRun::StatusEventCallBack(1, 4, "x", run.get()), 0);
    run.reset();
    // The run is gone before the drain, so the block it posted must be dropped.
    poster.Drain();
}

TEST(TestRunTime, TimeSettingText)
{
    // Microseconds since the epoch are split into whole seconds and the remainder:
    // 1704067200500000 gives tv_sec 1704067200 and tv_usec 500000, followed by a newline.
    EXPECT_EQ(CTestRun::TimeSettingText(1704067200500000LL),
              "<REQUEST_PARAM tv_sec=\"1704067200\" tv_usec=\"500000\"/>\n");
}

TEST_F(TestRunFixture, StartAndStopManyTimes)
{
    app.m_autoModifyIP = 0;
    run.reset();
    Build(2, 2);
    sdk.cameras = {ScriptedCameraSdk::Camera("SN0", "192.168.1.20"), ScriptedCameraSdk::Camera("SN1", "192.168.1.21")};
    run->m_warnSearched = 0;
    run->m_warnLogined = 0;
    // A thousand full cycles, each with the 1 ms re-enable, must leave nothing bound. The call
    // list is emptied every round.
    for (int i = 0; i < 1000; ++i) {
        run->Start();
        scheduler.Advance(1000);
        Event(run->SlotDevice(0)->m_loginHandle, TQ_EVENT_LOGGED_IN);
        run->Stop();
        scheduler.Advance(1);
        sdk.calls.clear();
    }
    EXPECT_EQ(run->BoundCount(), 0);
    run->Close();
}

// The pass asks for a change and goes on; the camera's window is kept for it until the result
// comes, as the library's event or found at the next poll. Per camera the lines keep their
// order: "修改IP为…" at once, then the binding or "修改IP失败！"; a try after a failure adds no
// line of its own, so that the window folds the failures into one.
TEST_F(TestRunFixture, AnAddressChangeIsDecidedWhenItsResultComes)
{
    const std::string asked = "修改IP为10.0.5.201(A 192.168.1.168)";
    const std::string failed = "修改IP失败！(A 192.168.1.168)";
    const std::vector<std::string> boundLines = {"10.0.5.201  T20:10.0.5.201:A",
                                                 "10.0.5.201  正在登录设备 lUserID = 101"};
    struct Case {
        const char* what;
        int result;                             // TQ_MODIFY_WAITING: never answered
        bool event;                             // the library's event comes; else the next poll finds it
        std::vector<std::string> afterAnswer;   // window 0 once the answer is in, before the next poll
        std::vector<std::string> afterNextPoll; // and after it
        size_t asks;                            // address changes asked of A by then
    };
    // TQ_MODIFY_WAITING means no answer is ever given. An accept binds A to window 0 at its new
    // address, either at once by event or at the next poll. A refusal or a missing answer adds the
    // failed line, and A is asked again at the next poll without a line of its own.
    const Case cases[] = {
        {"accepted, by event",
         TQ_MODIFY_ACCEPTED,
         true,
         {asked, boundLines[0], boundLines[1]},
         {asked, boundLines[0], boundLines[1]},
         1},
        {"accepted, found at the next poll",
         TQ_MODIFY_ACCEPTED,
         false,
         {asked},
         {asked, boundLines[0], boundLines[1]},
         1},
        {"refused, by event", TQ_MODIFY_REFUSED, true, {asked, failed}, {asked, failed}, 2},
        {"no answer in time, found at the next poll", TQ_MODIFY_NO_ANSWER, false, {asked}, {asked, failed}, 2},
        {"never answered: asked once, its window kept", TQ_MODIFY_WAITING, true, {asked}, {asked}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sdk = ScriptedCameraSdk{};
        scheduler = ManualScheduler{};
        app.m_autoModifyIP = 1;
        Build(1, 3);
        sdk.cameras = {ScriptedCameraSdk::Camera("A", "192.168.1.168"),
                       ScriptedCameraSdk::Camera("B", "192.168.1.168")};
        // modifyHeld leaves A's change unanswered until AnswerModify, while B's is answered at
        // once.
        sdk.modifyHeld = {"A"};
        run->Start();
        scheduler.Advance(1000);
        // A's window waits for it: B, answered at once, goes to the next one
        EXPECT_EQ(run->SlotDevice(0), nullptr);
        EXPECT_EQ(Record(*run, 1), "B//");
        EXPECT_THAT(sdk.CallsNamed("ModifyIPC"),
                    ElementsAre("ModifyIPC(0,10.0.5.201,255.255.255.0,10.0.5.1,0,admin,580247)",
                                "ModifyIPC(1,10.0.5.202,255.255.255.0,10.0.5.1,0,admin,580247)"));
        auto window0 = [&] {
            auto texts = windows->Texts(0);
            texts.erase(texts.begin()); // the start line
            return texts;
        };
        EXPECT_THAT(window0(), ElementsAre(asked));

        if (c.result != TQ_MODIFY_WAITING) {
            // Request 1 is A's, the first change asked. The last argument says whether the library
            // reports the result as an event or leaves it for the poll to find.
            sdk.AnswerModify(1, c.result, c.event);
        }
        // Posted results only take effect once the poster is drained.
        poster.Drain();
        EXPECT_EQ(window0(), c.afterAnswer);
        scheduler.Advance(2000);
        EXPECT_EQ(window0(), c.afterNextPoll);
        size_t asks = 0;
        for (const auto& r : sdk.modifyRequests) {
            // Counts the changes asked of A.
            asks += r.serial == "A";
        }
        EXPECT_EQ(asks, c.asks);
        // Only an accepted change binds A. Window 2 stays empty because both cameras are placed.
        EXPECT_EQ(Record(*run, 0), c.result == TQ_MODIFY_ACCEPTED ? "A//" : "");
        EXPECT_EQ(Record(*run, 1), "B//");
        EXPECT_EQ(run->SlotDevice(2), nullptr);
        run->m_warnSearched = 0;
        run->m_warnLogined = 0;
        run->Stop();
    }
}

// No other camera is sent to a window that waits for its camera's answer, nor bound there for
// answering at its address; a result that comes after the run stopped, or after its window took
// another camera, is dropped.
// A device that never takes its new address must not keep a good camera out of a window: after
// a failure it is asked again only when the cameras that have not failed are placed.
TEST_F(TestRunFixture, ACameraWhoseChangeFailedComesAfterTheOthers)
{
    app.m_autoModifyIP = 1;
    Build(1, 2);
    sdk.cameras = {ScriptedCameraSdk::Camera("M", "192.168.1.168"), ScriptedCameraSdk::Camera("A", "192.168.1.168"),
                   ScriptedCameraSdk::Camera("B", "192.168.1.168")};
    // M's change is held, so window 0 waits for M while A goes to window 1.
    sdk.modifyHeld = {"M"};
    run->Start();
    scheduler.Advance(1000);
    EXPECT_EQ(Record(*run, 1), "A//");
    ASSERT_EQ(sdk.modifyRequests.size(), 2u);
    // M's first request is refused, which frees window 0 and adds the failed line.
    sdk.AnswerModify(sdk.modifyRequests[0].request, TQ_MODIFY_REFUSED);
    poster.Drain();
    EXPECT_THAT(windows->Texts(0),
                ElementsAre(testing::_, "修改IP为10.0.5.201(M 192.168.1.168)", "修改IP失败！(M 192.168.1.168)"));
    // The next poll places B, which has not failed, in window 0 before M. M is taken last, finds
    // no free window and is not asked again, so the third request is B's.
    scheduler.Advance(2000);
    EXPECT_EQ(Record(*run, 0), "B//");
    EXPECT_EQ(run->FindDeviceBySerial("M"), nullptr);
    EXPECT_EQ(sdk.modifyRequests.size(), 3u); // M found every window taken
    run->m_warnSearched = 0;
    run->m_warnLogined = 0;
    run->Stop();
}

TEST_F(TestRunFixture, AWindowAwaitingItsCamerasAnswerIsKeptAndLateResultsAreDropped)
{
    app.m_autoModifyIP = 1;
    Build(1, 3);
    IpcInfo a = ScriptedCameraSdk::Camera("A", "192.168.1.168");
    IpcInfo d = ScriptedCameraSdk::Camera("D", Ip(201)); // already at window 0's address
    sdk.cameras = {a};
    // Both changes are held. A keeps window 0 waiting, so D, already at window 0's address, is not
    // bound there but asked to move to window 1.
    sdk.modifyHeld = {"A", "D"};
    run->Start();
    scheduler.Advance(1000);
    sdk.cameras = {a, d};
    scheduler.Advance(2000);
    EXPECT_EQ(run->SlotDevice(0), nullptr);
    EXPECT_EQ(run->FindDeviceBySerial("D"), nullptr);
    EXPECT_EQ(sdk.CallsNamed("ModifyIPC").back(), "ModifyIPC(1,10.0.5.202,255.255.255.0,10.0.5.1,0,admin,580247)");
    EXPECT_THAT(windows->Texts(1), ElementsAre("修改IP为10.0.5.202(D 10.0.5.201)"));

    // the window takes another camera meanwhile: A's result is no longer its
    IpcInfo e = ScriptedCameraSdk::Camera("E", Ip(201));
    // Binding E to window 0 directly makes A's later accept stale.
    run->BindCamera(&e, 0);
    const size_t lines = windows->Texts(0).size();
    sdk.AnswerModify(1, TQ_MODIFY_ACCEPTED);
    poster.Drain();
    EXPECT_EQ(Record(*run, 0), "E//");
    EXPECT_EQ(run->FindDeviceBySerial("A"), nullptr);
    // A's accept binds nothing and adds no line to window 0.
    EXPECT_EQ(windows->Texts(0).size(), lines);

    // the run stops before D answers: nothing of it shows in the next run
    run->m_warnSearched = 0;
    run->m_warnLogined = 0;
    run->Stop();
    scheduler.Advance(1);
    sdk.cameras = {d};
    sdk.modifyHeld.clear();
    run->Start();
    // Request 2 is D's from the stopped run, and its refusal shows nothing in the new run.
    sdk.AnswerModify(2, TQ_MODIFY_REFUSED);
    poster.Drain();
    EXPECT_THAT(windows->Texts(1), IsEmpty());
    scheduler.Advance(1000); // the new run binds D where it answers, without asking it to move
    EXPECT_EQ(Record(*run, 0), "D//");
    // No new change is asked: D is already at .201, window 0's address.
    EXPECT_EQ(sdk.modifyRequests.size(), 2u);
    run->Stop();
}
