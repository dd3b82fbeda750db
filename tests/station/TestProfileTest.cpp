// The optional verdict: each expectation of testprofile.ini met, not met, and still open while
// the test runs (open ones fail once the test has ended).
#include "station/TestProfile.h"
#include "app/ProfileFile.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using Facts = std::vector<std::pair<TestFact, std::string>>;

// One row of the table. Each fact is set both in the value array and in the KnownFacts bits before
// judging, because only known facts count.
struct Case {
    const char* name;
    ModelExpectations expected;
    Facts facts;
    Verdict running;    // while the test runs
    Verdict ended;      // once it has ended
    const char* reason; // of the ended verdict ("" for a pass)
};

// Expectations with only the firmware text set, every other field left at its default.
ModelExpectations Firmware(const char* v)
{
    ModelExpectations e;
    e.firmware = v;
    return e;
}

// Takes a pointer to a bool member, so one helper builds the expectations that ask only for
// sdCard, simCard, audio or report.
ModelExpectations Only(bool ModelExpectations::*flag)
{
    ModelExpectations e;
    e.*flag = true;
    return e;
}

// Expectations that ask only for a Wifi signal of at least percent.
ModelExpectations Signal(int percent)
{
    ModelExpectations e;
    e.wifiSignal = percent;
    return e;
}

} // namespace

TEST(TestProfile, EachExpectationMetNotMetOrOpen)
{
    // With no known fact the running verdict is Pending and the ended one Fail, with a reason
    // naming what never came; a known fact that misses gives Fail at once, in both. A trailing '*'
    // turns the firmware into a prefix, while a bare version must equal the whole text. The signal
    // limit is inclusive: 60 passes at 60 and 59 fails. A card in SD2 is enough, but storage only
    // on USB fails. Expectations with nothing set give None.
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
        {"firmware of the prefix",
         Firmware("V3.1.0*"),
         {{TestFact::Firmware, "V3.1.0 build 20240105"}},
         Verdict::Pass,
         Verdict::Pass,
         ""},
        {"firmware not of the prefix",
         Firmware("V3.1.0*"),
         {{TestFact::Firmware, "V3.1.1 build 20240301"}},
         Verdict::Fail,
         Verdict::Fail,
         "固件版本V3.1.1 build 20240301，应为V3.1.0*"},
        {"a bare version is not the whole text",
         Firmware("V3.1.0"),
         {{TestFact::Firmware, "V3.1.0 build 20240105"}},
         Verdict::Fail,
         Verdict::Fail,
         "固件版本V3.1.0 build 20240105，应为V3.1.0"},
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
        // The array is indexed by the enum's value, and kTestFactCount sizes it so that every
        // TestFact has a slot.
        std::array<std::string, kTestFactCount> facts;
        KnownFacts known;
        for (const auto& [fact, value] : c.facts) {
            facts[static_cast<size_t>(fact)] = value;
            known.set(static_cast<size_t>(fact));
        }
        // Judge's last argument says whether the test has ended. The same facts are judged both
        // ways, so the table checks that open expectations turn into failures only at the end.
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
    // Three expectations. Only the firmware has a value, and it is not marked known.
    ModelExpectations e;
    e.firmware = "V1";
    e.simCard = true;
    e.wifiSignal = 50;
    std::array<std::string, kTestFactCount> facts;
    facts[static_cast<size_t>(TestFact::Firmware)] = "V0"; // the search record's
    KnownFacts known;
    // Nothing is known yet, so the V0 from the search record does not fail V1. All three
    // expectations stay open and the verdict is Pending.
    EXPECT_EQ(Judge(e, facts, known, false).verdict, Verdict::Pending);
    facts[static_cast<size_t>(TestFact::WifiSignal)] = "10";
    known.set(static_cast<size_t>(TestFact::WifiSignal));
    // A known signal of 10 is below 50 and fails the verdict even though the firmware and the SIM
    // card are still open. Text puts the failing label before the reason.
    const VerdictResult v = Judge(e, facts, known, false);
    EXPECT_EQ(v.verdict, Verdict::Fail);
    EXPECT_EQ(v.Text(), "不合格：Wifi信号10%，应至少50%");
}

TEST(TestProfile, ReadsModelSectionsAndIgnoresOthers)
{
    TempDir dir;
    const std::string path = dir / "testprofile.ini";
    // CRLF endings and a leading ';' comment line. IPC-EMPTY only sets SdCard=0, so it expects
    // nothing and For gives null for it, just as for a model that has no section.
    std::ofstream(path) << "; expectations per model\r\n[IPC-T31]\r\nFirmware=V5.2.1\r\nSdCard=1\r\nWifiSignal=60\r\n"
                           "[ipc-b2]\r\nReport=1\r\nAudio=0\r\n[IPC-EMPTY]\r\nSdCard=0\r\n";
    TestProfile profile = TestProfile::Load(path);
    const ModelExpectations* t31 = profile.For("IPC-T31");
    ASSERT_NE(t31, nullptr);
    EXPECT_EQ(t31->firmware, "V5.2.1");
    EXPECT_TRUE(t31->sdCard);
    // Keys that are not given keep their defaults.
    EXPECT_FALSE(t31->simCard);
    EXPECT_EQ(t31->wifiSignal, 60);
    const ModelExpectations* b2 = profile.For("IPC-B2"); // section names ignore case
    ASSERT_NE(b2, nullptr);
    EXPECT_TRUE(b2->report);
    EXPECT_FALSE(b2->audio);
    EXPECT_EQ(profile.For("IPC-EMPTY"), nullptr);
    EXPECT_EQ(profile.For("IPC-OTHER"), nullptr);
    // A missing file loads as an empty profile instead of failing.
    EXPECT_EQ(TestProfile::Load(dir / "missing.ini").For("IPC-T31"), nullptr);
}

TEST(TestProfile, CommentsAreCutAndEveryLineItCannotTakeIsNamed)
{
    TempDir dir;
    const std::string path = dir / "testprofile.ini";
    std::ofstream(path) << "# per model\n"
                           "[T100_V1.0]\n"
                           "Firmware=V3.1.0 build 20240105   ; exactly this\n"
                           "SdCard=1\t# an SD card\n"
                           "WifiSignal=60 ;\n"
                           "Firmware2=V1\n"
                           "Audio=yes\n"
                           "WifiSignal 60\n"
                           "[broken\n"
                           "Report=1#not a comment without a blank before it\n";
    std::vector<std::string> problems;
    // With a vector given, Load adds one message per rejected line, in file order and numbered
    // from 1. The accepted lines of the section still take effect.
    TestProfile profile = TestProfile::Load(path, &problems);
    const ModelExpectations* e = profile.For("T100_V1.0");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->firmware, "V3.1.0 build 20240105");
    EXPECT_TRUE(e->sdCard);
    EXPECT_EQ(e->wifiSignal, 60);
    // Audio=yes was rejected, so audio keeps its default.
    EXPECT_FALSE(e->audio);
    ASSERT_EQ(problems.size(), 5u);
    EXPECT_EQ(problems[0].rfind("testprofile.ini 第6行无法识别(未知的键Firmware2)", 0), 0u) << problems[0];
    EXPECT_EQ(problems[1].rfind("testprofile.ini 第7行无法识别(Audio应为0或1)", 0), 0u) << problems[1];
    EXPECT_EQ(problems[2], "testprofile.ini 第8行无法识别(不是 键=值): WifiSignal 60");
    // The broken section header is only checked for its line number.
    EXPECT_EQ(problems[3].rfind("testprofile.ini 第9行", 0), 0u);
    EXPECT_EQ(problems[4].rfind("testprofile.ini 第10行无法识别(Report应为0或1)", 0), 0u) << problems[4];
}

// The example in README.md, as printed, passes a camera of the demo fleet.
TEST(TestProfile, TheReadmeExampleWorksAsPrinted)
{
    // BM_SOURCE_DIR expands to a string literal that is joined to the file name, so README.md is
    // read from the source tree.
    std::ifstream readme(BM_SOURCE_DIR "/README.md");
    const std::string text((std::istreambuf_iterator<char>(readme)), std::istreambuf_iterator<char>());
    // The example is the fenced ini block that begins with the T100_V1.0 section. Its body starts
    // after the fence line and ends before the next "```".
    const size_t start = text.find("```ini\n[T100_V1.0]");
    ASSERT_NE(start, std::string::npos);
    const size_t body = text.find('\n', start) + 1;
    const std::string example = text.substr(body, text.find("```", body) - body);
    TempDir dir;
    const std::string path = dir / "testprofile.ini";
    std::ofstream(path) << example;
    std::vector<std::string> problems;
    TestProfile profile = TestProfile::Load(path, &problems);
    // The streamed problems.front() is only evaluated when the expectation fails, that is when
    // problems is not empty.
    EXPECT_TRUE(problems.empty()) << problems.front();
    const ModelExpectations* e = profile.For("T100_V1.0");
    ASSERT_NE(e, nullptr);
    std::array<std::string, kTestFactCount> facts;
    KnownFacts known;
    // A full set of good answers, each marked known: exact firmware, a card on SD1 with its size,
    // a 4G card number, signal 75, audio on and an accepted report.
    for (const auto& [fact, value] : Facts{{TestFact::Firmware, "V3.1.0 build 20240105"},
                                           {TestFact::Sd1, "29760 MB"},
                                           {TestFact::StorageTotalMb, "29760"},
                                           {TestFact::Iccid, "89860012345678901234"},
                                           {TestFact::WifiSignal, "75"},
                                           {TestFact::Audio, "已打开"},
                                           {TestFact::Report, "成功"}}) {
        facts[static_cast<size_t>(fact)] = value;
        known.set(static_cast<size_t>(fact));
    }
    // Judge is called again in the message so that a failing example names its reason.
    EXPECT_EQ(Judge(*e, facts, known, true).verdict, Verdict::Pass) << Judge(*e, facts, known, true).reason;
}
