// The test run with the real camera library against simulated cameras on loopback: cameras at
// one shared factory address are moved, one by one, to the addresses of the windows.
#include "app/TextCodec.h"
#include "camlib/netsdk/NetSdkTimings.h"
#include "station/CDevice.h"
#include "station/NetSdkCameraSdk.h"
#include "station/TestRecorder.h"
#include "storage/TestRecordCsv.h"
#include "storage/TestRecordFile.h"
#include "tests/camlib/NetSdkTestSupport.h"
#include "tests/support/TempDir.h"
#include "tests/support/station/TestRunFixture.h"
#include "tools/camsim/CamSimFleet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

class AddressAssignmentCamsim : public TestRunFixtureOf<NetSdkCameraSdk> {
protected:
    void SetUp() override
    {
        NetSdkTimings timings;
        timings.reconnectMs = 200; // the first login races the camera's move
        SetNetSdkTimings(timings);
        ASSERT_EQ(TQ_NETSDK_IPC_SetSearchTargets((net_ + "1-254").c_str()), 0);
    }

    void TearDown() override
    {
        if (run) {
            run->Close();
        }
        TestRunFixtureOf::TearDown();
        if (fleet) {
            fleet->Stop();
        }
        SetNetSdkTimings(NetSdkTimings{});
    }

    void StartFleet(int cameras, int mute = -1)
    {
        CamSimConfig c = MakeFleet(cameras, net_ + "10", true);
        c.rtsp = false;
        c.applyAddressMs = 50;
        if (mute >= 0) {
            c.cameras[static_cast<size_t>(mute)].mute = true;
        }
        fleet = std::make_unique<CamSimFleet>(c);
        fleet->Start();
        // Cameras at one address take turns at its control port; the search port serves all.
        ASSERT_TRUE(Eventually([&] {
            for (int i = 0; i < cameras; ++i) {
                if (fleet->Listening(i)) {
                    return true;
                }
            }
            return false;
        }));
    }

    void Build(int rows, int cols)
    {
        app.m_autoModifyIP = 1;
        app.m_autoReboot = 0;
        app.m_audioTest = 0;
        TestRunFixtureOf::Build(rows, cols, net_ + "1");
    }

    // Lets real time pass for the library and the cameras while the station's timers run on
    // the manual clock; posted callbacks run here, as on the UI thread.
    void Pass(int ms)
    {
        for (int t = 0; t < ms; t += 100) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            poster.Drain();
            scheduler.Advance(100);
            poster.Drain();
        }
    }

    bool HasLine(int window, const std::string& text) const { return windows->HasLine(window, text); }

    std::string CameraIp(const std::string& serial)
    {
        for (int i = 0; i < fleet->Count(); ++i) {
            if (fleet->Camera(i).Config().serial == serial) {
                return fleet->Camera(i).Ip();
            }
        }
        return "";
    }

    std::string Dump(int window) const
    {
        std::string out;
        for (const std::string& l : windows->Texts(window)) {
            out += GbkToUtf8(l) + "\n";
        }
        return out;
    }

    std::string net_ = TestNetPrefix();
    std::unique_ptr<CamSimFleet> fleet;
};

} // namespace

// Factory mode is opened twice in the first poll (first pass, then the second pass while the
// list still says closed); each accepted request changes the camera's nonce, so the address
// change must be signed with the nonce of the latest answer.
TEST_F(AddressAssignmentCamsim, SixCamerasAtTheFactoryAddressLandInWindowOrder)
{
    StartFleet(6);
    Build(2, 3);
    run->Start();
    ASSERT_TRUE(Eventually([&] { return sdk.GetSearchIPCCount() == 6; }));
    std::vector<std::string> searchOrder;
    for (int j = 0; j < 6; ++j) {
        IpcInfo info{};
        ASSERT_EQ(sdk.GetIPCInfo(j, &info), 0);
        EXPECT_EQ(info.factoryMode, 0);
        searchOrder.emplace_back(info.serialNo);
    }

    scheduler.Advance(1000); // the first poll asks each camera to move
    // The answers come to the UI thread as the library's events, before any further poll.
    ASSERT_TRUE(Eventually([&] {
        poster.Drain();
        return run->BoundCount() == 6;
    }));
    for (int w = 0; w < 6; ++w) {
        SCOPED_TRACE(w);
        EXPECT_FALSE(HasLine(w, "修改IP失败！")) << Dump(w);
        ASSERT_NE(run->SlotDevice(w), nullptr) << Dump(w);
        EXPECT_EQ(run->SlotDevice(w)->Serial(), searchOrder[static_cast<size_t>(w)]);
        EXPECT_TRUE(HasLine(w, "修改IP为" + net_ + std::to_string(201 + w))) << Dump(w);
    }

    // Each camera is really at its window's address: it logs in there.
    for (int w = 0; w < 6; ++w) {
        SCOPED_TRACE(w);
        for (int tries = 0; tries < 60 && !HasLine(w, "设备登录成功"); ++tries) {
            Pass(100);
        }
        EXPECT_TRUE(HasLine(w, "设备登录成功")) << Dump(w);
        EXPECT_EQ(CameraIp(run->WindowSerial(w)), net_ + std::to_string(201 + w));
        EXPECT_FALSE(HasLine(w, "修改IP失败！")) << Dump(w);
    }
    EXPECT_EQ(run->BoundCount(), 6);
    // The first login at the new address is no lost connection; a reboot is, once.
    ASSERT_EQ(sdk.RebootDVR(run->SlotDevice(0)->m_loginHandle), 0);
    for (int tries = 0; tries < 100 && !HasLine(0, "连接失败，自动重连中!"); ++tries) {
        Pass(100);
    }
    for (int w = 0; w < 6; ++w) {
        SCOPED_TRACE(w);
        const auto texts = windows->Texts(w);
        const auto lost = std::count_if(texts.begin(), texts.end(), [](const std::string& t) {
            return t.find("连接失败，自动重连中!") != std::string::npos; // both in the station's code page
        });
        EXPECT_EQ(lost, w == 0 ? 1 : 0) << Dump(w);
    }
}

// A camera that answers the search but never an address change (a mute device on the LAN) must
// not hold up the UI thread: the poll asks and goes on, the good cameras land in the windows of
// their places in the list, and the mute camera's window keeps its place until the change fails.
TEST_F(AddressAssignmentCamsim, AMuteCameraNeverStallsThePollOrTakesAnotherCamerasWindow)
{
    StartFleet(5, 2);
    Build(2, 3);
    run->Start();
    ASSERT_TRUE(Eventually([&] { return sdk.GetSearchIPCCount() == 5; }));
    std::vector<std::string> searchOrder;
    int muteWindow = -1;
    for (int j = 0; j < 5; ++j) {
        IpcInfo info{};
        ASSERT_EQ(sdk.GetIPCInfo(j, &info), 0);
        searchOrder.emplace_back(info.serialNo);
        if (searchOrder.back() == fleet->Camera(2).Config().serial) {
            muteWindow = j;
        }
    }
    ASSERT_GE(muteWindow, 0);

    // Everything the UI thread runs: the station's timers and the tasks posted to it.
    long longestMs = 0;
    auto onUiThread = [&](const std::function<void()>& work) {
        const auto t0 = std::chrono::steady_clock::now();
        work();
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        longestMs = std::max<long>(longestMs, ms);
    };
    onUiThread([&] { scheduler.Advance(1000); }); // the first poll asks every camera to move
    EXPECT_LT(longestMs, 100) << "the poll waited for the mute camera";

    auto goodWindowsReady = [&] {
        for (int w = 0; w < 5; ++w) {
            if (w != muteWindow && !HasLine(w, "设备登录成功")) {
                return false;
            }
        }
        return HasLine(muteWindow, "修改IP失败！");
    };
    for (int tries = 0; tries < 300 && !goodWindowsReady(); ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        onUiThread([&] { poster.Drain(); });
        onUiThread([&] { scheduler.Advance(100); });
        onUiThread([&] { poster.Drain(); });
    }
    EXPECT_LT(longestMs, 100) << "a poll or a posted task waited on the network";
    for (int w = 0; w < 5; ++w) {
        SCOPED_TRACE(w);
        if (w == muteWindow) {
            EXPECT_EQ(run->SlotDevice(w), nullptr) << Dump(w);
            // The request's line once, then a failure each time a try's time is up, all naming
            // the camera: the window folds them into one line.
            const std::string named = "(" + searchOrder[static_cast<size_t>(w)] + " " + net_ + "10)";
            std::vector<std::string> tries = windows->Texts(w);
            std::erase_if(tries, [](const std::string& l) { return l.rfind("开始测试", 0) == 0; });
            ASSERT_GE(tries.size(), 2u) << Dump(w);
            for (size_t i = 0; i < tries.size(); ++i) {
                EXPECT_EQ(tries[i],
                          i == 0 ? "修改IP为" + net_ + std::to_string(201 + w) + named : "修改IP失败！" + named)
                    << Dump(w);
            }
            continue;
        }
        ASSERT_NE(run->SlotDevice(w), nullptr) << Dump(w);
        EXPECT_EQ(run->SlotDevice(w)->Serial(), searchOrder[static_cast<size_t>(w)]);
        EXPECT_TRUE(HasLine(w, "设备登录成功")) << Dump(w);
        EXPECT_FALSE(HasLine(w, "修改IP失败！")) << Dump(w);
        EXPECT_EQ(CameraIp(searchOrder[static_cast<size_t>(w)]), net_ + std::to_string(201 + w));
    }
    EXPECT_TRUE(HasLine(muteWindow, "修改IP失败！")) << Dump(muteWindow);
    EXPECT_EQ(CameraIp(searchOrder[static_cast<size_t>(muteWindow)]), net_ + "10");
    EXPECT_TRUE(windows->Texts(5).empty()) << Dump(5);
    EXPECT_EQ(run->BoundCount(), 4);
}

// A camera whose address change keeps failing never gets a window, but it gets a test record
// (how it ended: the address change), so a search by its serial finds it and its tries.
TEST_F(AddressAssignmentCamsim, ACameraWhoseAddressChangeKeepsFailingIsRecorded)
{
    StartFleet(1, 0);
    TempDir dir;
    const std::string path = dir / "testrecords.db";
    TestRecordWriter writer(std::make_unique<TestRecordFile>(path), nullptr, std::chrono::milliseconds(100));
    TestRecorder recorder(&writer, TestProfile(), {"bench-1", net_ + "1", ""});
    Build(1, 2);
    run->m_recorder = &recorder;
    run->Start();
    const std::string serial = fleet->Camera(0).Config().serial;
    const std::string failed = "修改IP失败！(" + serial + " " + net_ + "10)";
    auto failures = [&] {
        const auto texts = windows->Texts(0);
        return std::count(texts.begin(), texts.end(), failed);
    };
    for (int tries = 0; tries < 400 && failures() < 3; ++tries) {
        Pass(100);
    }
    ASSERT_GE(failures(), 3) << Dump(0);
    EXPECT_EQ(run->SlotDevice(0), nullptr);
    ASSERT_TRUE(writer.Flush());

    TestRecordFile file(path);
    std::vector<TestRecord> tests;
    std::string why;
    ASSERT_TRUE(file.SearchDates(0, INT64_MAX, 100, tests, why)) << why;
    ASSERT_EQ(tests.size(), 1u) << "one record however often it is tried";
    TestRecord r;
    ASSERT_TRUE(file.Read(tests[0].id, r, why)) << why;
    EXPECT_EQ(r.head.serial, serial);
    EXPECT_EQ(r.head.window, 1);
    EXPECT_EQ(r.head.address, net_ + "10");
    EXPECT_EQ(r.ended, GbkToUtf8(kEndedAddressChange));
    const std::vector<std::string> lines = TestRecordLines(r);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.find(GbkToUtf8(failed)) != std::string::npos; }),
              3);
}
