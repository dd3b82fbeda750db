// A run against simulated cameras with the test records on: every camera gets its record, with
// every line its window showed, the facts of its answers and the verdict of testprofile.ini.
#include "app/TextCodec.h"
#include "station/CDeviceChecks.h"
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
#include <fstream>
#include <thread>

namespace {

// Fixture that runs the real NetSdkCameraSdk against a simulated fleet. SetUp points the library's
// search at hosts 1-254 under the test network prefix.
class TestRecordsCamsim : public TestRunFixtureOf<NetSdkCameraSdk> {
protected:
    void SetUp() override { ASSERT_EQ(TQ_NETSDK_IPC_SetSearchTargets((net_ + "1-254").c_str()), 0); }

    // The run is closed and the checks dropped before the base fixture tears down. The simulated
    // fleet is stopped only after all of that.
    void TearDown() override
    {
        if (run) {
            run->Close();
        }
        checks.reset();
        TestRunFixtureOf::TearDown();
        if (fleet) {
            fleet->Stop();
        }
    }

    // Passes about ms of scheduler time in 100 ms steps. Each step sleeps 20 ms of real time so
    // the simulator's replies can come in, and drains posted callbacks both before and after
    // advancing.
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

    std::string net_ = TestNetPrefix();
    std::unique_ptr<CamSimFleet> fleet;
    std::unique_ptr<CDeviceChecks> checks;
};

} // namespace

TEST_F(TestRecordsCamsim, EveryCameraEveryLineAndTheFacts)
{
    // Four cameras from host .10 onward without RTSP. Index 2 gets no storage, and index 3 reports
    // a mobile network and has an ICCID.
    CamSimConfig c = MakeFleet(4, net_ + "10", false);
    c.rtsp = false;
    c.cameras[2].storage.clear();             // no SD card: fails its model's expectations
    c.cameras[3].capabilities = "mobile_net"; // a 4G camera
    c.cameras[3].iccid = "89860012345678901234";
    fleet = std::make_unique<CamSimFleet>(c);
    fleet->Start();

    TempDir dir;
    // The T100_V1.0 model must have an SD card, a signal of at least 60 and audio, so only the
    // camera without storage should fail.
    std::ofstream(dir / "testprofile.ini") << "[T100_V1.0]\nSdCard=1\nWifiSignal=60\nAudio=1\n";
    const std::string path = dir / "testrecords.db";
    // Records go through the writer into the file at path. The Flush after Stop makes them
    // readable for the checks below.
    TestRecordWriter writer(std::make_unique<TestRecordFile>(path), nullptr, std::chrono::milliseconds(100));
    TestRecorder recorder(&writer, TestProfile::Load(dir / "testprofile.ini"), {"bench-1", "10.0.0.1", "operator"});
    std::map<int, std::string> shown; // verdict lines as the windows got them
    // Keeps only the latest verdict text of each window.
    recorder.onVerdict = [&](int window, const VerdictResult& v) { shown[window] = v.Text(); };

    app.m_autoModifyIP = 0;
    app.m_autoReboot = 0;
    app.m_audioTest = 1;
    Build(2, 2);
    checks = std::make_unique<CDeviceChecks>(app, *run, sdk, scheduler, prompt, poster, nullptr);
    checks->Attach();
    run->m_recorder = &recorder;
    run->Start();
    // Waits up to 20 s until all four windows show the Wifi, configuration, LAN and audio lines,
    // and window 3 also shows its 4G card line.
    ASSERT_TRUE(Eventually(
        [&] {
            Pass(100);
            for (int w = 0; w < 4; ++w) {
                if (!HasLine(w, "Wifi AP") || !HasLine(w, "Wifi配置2") || !HasLine(w, "局域网配置3") ||
                    !HasLine(w, "音频已打开") || (w == 3 && !HasLine(w, "4G 卡号"))) {
                    return false;
                }
            }
            return true;
        },
        std::chrono::seconds(20)));
    std::vector<std::vector<std::string>> before(4);
    std::vector<std::string> serials(4);
    for (int w = 0; w < 4; ++w) {
        // The window keeps its lines newest first, so they are copied in reverse to get the order
        // in which they were shown.
        before[static_cast<size_t>(w)].assign(windows->lines[static_cast<size_t>(w)].rbegin(),
                                              windows->lines[static_cast<size_t>(w)].rend());
        serials[static_cast<size_t>(w)] = run->SlotDevice(w)->Serial();
    }
    // A snapshot of the verdicts shown before Stop, to compare with the stored verdict and with
    // what is shown after Stop.
    const std::map<int, std::string> shownWhileTesting = shown;
    run->Stop();
    ASSERT_TRUE(writer.Flush());

    TestRecordFile file(path);
    std::vector<TestRecord> tests;
    std::string why;
    // Every record in the whole time range, up to 100; the four cameras should give exactly four.
    ASSERT_TRUE(file.SearchDates(0, INT64_MAX, 100, tests, why)) << why;
    ASSERT_EQ(tests.size(), 4u);
    for (int w = 0; w < 4; ++w) {
        SCOPED_TRACE(w);
        const std::string& serial = serials[static_cast<size_t>(w)];
        const auto it =
            std::find_if(tests.begin(), tests.end(), [&](const TestRecord& t) { return t.head.serial == serial; });
        ASSERT_NE(it, tests.end());
        TestRecord r;
        ASSERT_TRUE(file.Read(it->id, r, why)) << why;
        // Serials carry the camera's number, counted from 1, after three leading characters. This
        // maps each record back to its entry in c.cameras.
        const int cam = std::atoi(serial.c_str() + 3) - 1;
        const SimCameraConfig& sim = c.cameras[static_cast<size_t>(cam)];
        EXPECT_EQ(r.head.window, w + 1);
        EXPECT_EQ(r.head.station, "bench-1");
        EXPECT_EQ(r.head.p2pId, sim.p2pId);
        // Window text is GBK while the record holds UTF-8, hence the conversions here and below.
        EXPECT_EQ(r.ended, GbkToUtf8(kEndedStop));
        EXPECT_GE(r.endMs, r.head.startMs);

        // Every line the window showed, as shown, then the stop's.
        std::vector<std::string> expected;
        for (const std::string& line : before[static_cast<size_t>(w)]) {
            expected.push_back(GbkToUtf8(line));
        }
        std::vector<std::string> lines = TestRecordLines(r);
        // The record has one line more than the snapshot: the stop line the run adds afterwards.
        ASSERT_EQ(lines.size(), expected.size() + 1);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), lines.begin()));
        EXPECT_NE(lines.back().find(GbkToUtf8("已停止测试")), std::string::npos);

        EXPECT_EQ(r.Fact(TestFact::Firmware), sim.firmware);
        EXPECT_EQ(r.Fact(TestFact::Mac), sim.mac);
        EXPECT_FALSE(r.Fact(TestFact::TimeSet).empty());
        EXPECT_EQ(r.Fact(TestFact::IrCut), GbkToUtf8("已设置被动模式"));
        EXPECT_EQ(r.Fact(TestFact::WifiAp), "factory-ap");
        EXPECT_EQ(r.Fact(TestFact::WifiSignal), "100");
        EXPECT_EQ(r.Fact(TestFact::Audio), GbkToUtf8("已打开"));
        // The camera without storage reports no SD1 and a total of 0 MB, and its verdict names the
        // missing card, both stored and as shown while testing. The others pass.
        if (cam == 2) {
            EXPECT_EQ(r.Fact(TestFact::Sd1), "");
            EXPECT_EQ(r.Fact(TestFact::StorageTotalMb), "0");
            EXPECT_EQ(r.Fact(TestFact::Verdict), GbkToUtf8("不合格：没有SD卡"));
            EXPECT_EQ(shownWhileTesting.at(w), "不合格：没有SD卡");
        } else {
            EXPECT_EQ(r.Fact(TestFact::Sd1), "29760 MB");
            EXPECT_EQ(r.Fact(TestFact::StorageTotalMb), "29760");
            EXPECT_EQ(r.Fact(TestFact::Verdict), GbkToUtf8("合格"));
            EXPECT_EQ(shownWhileTesting.at(w), "合格");
        }
        EXPECT_EQ(r.Fact(TestFact::Iccid), cam == 3 ? sim.iccid : "");
        // Stop sends no new verdict, so the window keeps the one it showed during the test.
        EXPECT_EQ(shown[w], shownWhileTesting.at(w)) << "the verdict stays on the window until the next start";
    }
}
