// The optional verdict: each expectation of testprofile.ini met, not met, and still open while
// the test runs (open ones fail once the test has ended).
#include "station/TestProfile.h"
#include "app/ProfileFile.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using Facts = std::vector<std::pair<TestFact, std::string>>;

struct Case {
    const char* name;
    ModelExpectations expected;
    Facts facts;
    Verdict running;    // while the test runs
    Verdict ended;      // once it has ended
    const char* reason; // of the ended verdict ("" for a pass)
};

ModelExpectations Firmware(const char* v)
{
    ModelExpectations e;
    e.firmware = v;
    return e;
}

ModelExpectations Only(bool ModelExpectations::*flag)
{
    ModelExpectations e;
    e.*flag = true;
    return e;
}

ModelExpectations Signal(int percent)
{
    ModelExpectations e;
    e.wifiSignal = percent;
    return e;
}

} // namespace

TEST(TestProfile, EachExpectationMetNotMetOrOpen)
{
    const Case cases[] = {
        {"firmware as expected",
         Firmware("V5.2.1"),
         {{TestFact::Firmware, "V5.2.1"}},
         Verdict::Pass,
         Verdict::Pass,
         ""},
        {"other firmware",
         Firmware("V5.2.1"),
         {{TestFact::Firmware, "V5.2.0"}},
         Verdict::Fail,
         Verdict::Fail,
         "固件版本V5.2.0，应为V5.2.1"},
        {"firmware not answered", Firmware("V5.2.1"), {}, Verdict::Pending, Verdict::Fail, "未获得固件版本"},
        {"SD card in SD2",
         Only(&ModelExpectations::sdCard),
         {{TestFact::Sd1, "未挂载"}, {TestFact::Sd2, "29760 MB"}, {TestFact::StorageTotalMb, "29760"}},
         Verdict::Pass,
         Verdict::Pass,
         ""},
        {"no SD card",
         Only(&ModelExpectations::sdCard),
         {{TestFact::Sd1, "未挂载"}, {TestFact::Usb, "8000 MB"}, {TestFact::StorageTotalMb, "8000"}},
         Verdict::Fail,
         Verdict::Fail,
         "没有SD卡"},
        {"storage not answered",
         Only(&ModelExpectations::sdCard),
         {},
         Verdict::Pending,
         Verdict::Fail,
         "未获得存储信息"},
        {"4G card read",
         Only(&ModelExpectations::simCard),
         {{TestFact::Iccid, "8986001"}},
         Verdict::Pass,
         Verdict::Pass,
         ""},
        {"4G card never read", Only(&ModelExpectations::simCard), {}, Verdict::Pending, Verdict::Fail, "没有4G卡号"},
        {"signal enough", Signal(60), {{TestFact::WifiSignal, "60"}}, Verdict::Pass, Verdict::Pass, ""},
        {"signal too weak",
         Signal(60),
         {{TestFact::WifiSignal, "59"}},
         Verdict::Fail,
         Verdict::Fail,
         "Wifi信号59%，应至少60%"},
        {"no access point", Signal(60), {}, Verdict::Pending, Verdict::Fail, "没有扫描到Wifi"},
        {"audio on", Only(&ModelExpectations::audio), {{TestFact::Audio, "已打开"}}, Verdict::Pass, Verdict::Pass, ""},
        {"audio switched on",
         Only(&ModelExpectations::audio),
         {{TestFact::Audio, "已设置打开"}},
         Verdict::Pass,
         Verdict::Pass,
         ""},
        {"audio failed",
         Only(&ModelExpectations::audio),
         {{TestFact::Audio, "打开失败"}},
         Verdict::Fail,
         Verdict::Fail,
         "音频打开失败"},
        {"report accepted",
         Only(&ModelExpectations::report),
         {{TestFact::Report, "成功"}},
         Verdict::Pass,
         Verdict::Pass,
         ""},
        {"report refused",
         Only(&ModelExpectations::report),
         {{TestFact::Report, "失败"}},
         Verdict::Fail,
         Verdict::Fail,
         "上报失败"},
        {"never reported", Only(&ModelExpectations::report), {}, Verdict::Pending, Verdict::Fail, "未上报"},
        {"no expectations", ModelExpectations{}, {}, Verdict::None, Verdict::None, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::array<std::string, kTestFactCount> facts;
        KnownFacts known;
        for (const auto& [fact, value] : c.facts) {
            facts[static_cast<size_t>(fact)] = value;
            known.set(static_cast<size_t>(fact));
        }
        EXPECT_EQ(Judge(c.expected, facts, known, false).verdict, c.running);
        const VerdictResult ended = Judge(c.expected, facts, known, true);
        EXPECT_EQ(ended.verdict, c.ended);
        EXPECT_EQ(ended.reason, c.reason);
    }
}

// A failure is shown at once, even while other expectations are open; a value from the search
// record (not known from the camera's answers) decides nothing.
TEST(TestProfile, FailsAsSoonAsOneExpectationFails)
{
    ModelExpectations e;
    e.firmware = "V1";
    e.simCard = true;
    e.wifiSignal = 50;
    std::array<std::string, kTestFactCount> facts;
    facts[static_cast<size_t>(TestFact::Firmware)] = "V0"; // the search record's
    KnownFacts known;
    EXPECT_EQ(Judge(e, facts, known, false).verdict, Verdict::Pending);
    facts[static_cast<size_t>(TestFact::WifiSignal)] = "10";
    known.set(static_cast<size_t>(TestFact::WifiSignal));
    const VerdictResult v = Judge(e, facts, known, false);
    EXPECT_EQ(v.verdict, Verdict::Fail);
    EXPECT_EQ(v.Text(), "不合格：Wifi信号10%，应至少50%");
}

TEST(TestProfile, ReadsModelSectionsAndIgnoresOthers)
{
    TempDir dir;
    const std::string path = dir / "testprofile.ini";
    std::ofstream(path) << "; expectations per model\r\n[IPC-T31]\r\nFirmware=V5.2.1\r\nSdCard=1\r\nWifiSignal=60\r\n"
                           "[ipc-b2]\r\nReport=1\r\nAudio=0\r\n[IPC-EMPTY]\r\nSdCard=0\r\n";
    TestProfile profile = TestProfile::Load(path);
    const ModelExpectations* t31 = profile.For("IPC-T31");
    ASSERT_NE(t31, nullptr);
    EXPECT_EQ(t31->firmware, "V5.2.1");
    EXPECT_TRUE(t31->sdCard);
    EXPECT_FALSE(t31->simCard);
    EXPECT_EQ(t31->wifiSignal, 60);
    const ModelExpectations* b2 = profile.For("IPC-B2"); // section names ignore case
    ASSERT_NE(b2, nullptr);
    EXPECT_TRUE(b2->report);
    EXPECT_FALSE(b2->audio);
    EXPECT_EQ(profile.For("IPC-EMPTY"), nullptr);
    EXPECT_EQ(profile.For("IPC-OTHER"), nullptr);
    EXPECT_EQ(TestProfile::Load(dir / "missing.ini").For("IPC-T31"), nullptr);
}
