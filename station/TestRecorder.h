#pragma once

#include "station/TestProfile.h"
#include "storage/TestRecord.h"
#include "storage/TestRecordWriter.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

class CDevice;

// What the test run and the device checks tell the test records, on the UI thread. Texts are
// the station's GBK; window counts from 0.
class ITestRunRecorder {
public:
    virtual ~ITestRunRecorder() = default;
    // A camera was bound to the window (before its first line).
    virtual void Bound(int window, const CDevice& device, int64_t timeMs) = 0;
    // A line the window shows, exactly as shown (its time included).
    virtual void StatusLine(int window, int64_t timeMs, const std::string& line) = 0;
    // The bound camera's search record gave another P2P ID.
    virtual void P2pChanged(int window, const CDevice& device) = 0;
    // The window's camera is released: how the test ended.
    virtual void Released(int window, int64_t timeMs, const std::string& how) = 0;
    // The window's lines were emptied.
    virtual void Cleared(int window) = 0;
    virtual void Fact(int window, TestFact fact, const std::string& value) = 0;
    // A camera that never got a window: its address change to this window keeps failing. Its
    // test is recorded with the window's lines so far and ends at once (kEndedAddressChange).
    virtual void AddressChangeFailed(int /*window*/, const CDevice& /*device*/, int64_t /*timeMs*/) {}
};

// How a test ends (the record's "ended").
inline constexpr const char* kEndedStop = "停止测试";
inline constexpr const char* kEndedReplaced = "设备离线，窗口更换为新设备";
inline constexpr const char* kEndedClose = "关闭程序";
inline constexpr const char* kEndedAddressChange = "地址修改失败";

// One record per camera test through a TestRecordWriter, and the verdict of a model with
// expectations (TestProfile), told to onVerdict whenever it changes.
class TestRecorder : public ITestRunRecorder {
public:
    struct Station {
        std::string name;         // GBK
        std::string address;      // the address plan's station address, "" when none
        std::string operatorName; // the cloud account, "" without a login
    };

    // writer: nullptr records nothing (the verdict still shows).
    TestRecorder(TestRecordWriter* writer, TestProfile profile, Station station);

    // The window's verdict changed; Verdict::None clears what it showed.
    std::function<void(int window, const VerdictResult& verdict)> onVerdict;

    void Bound(int window, const CDevice& device, int64_t timeMs) override;
    void StatusLine(int window, int64_t timeMs, const std::string& line) override;
    void P2pChanged(int window, const CDevice& device) override;
    void Released(int window, int64_t timeMs, const std::string& how) override;
    void Cleared(int window) override;
    void Fact(int window, TestFact fact, const std::string& value) override;
    void AddressChangeFailed(int window, const CDevice& device, int64_t timeMs) override;

    // Tests bound from now on are judged by this profile; those open keep theirs.
    void SetProfile(TestProfile profile) { profile_ = std::move(profile); }

    VerdictResult VerdictOf(int window) const;
    // The station as the records name it.
    const Station& StationInfo() const { return station_; }

private:
    struct OpenTest {
        TestRecordWriter::Key key = 0;
        std::array<std::string, kTestFactCount> facts;
        KnownFacts known;
        std::optional<ModelExpectations> expected; // a copy: the profile is read again at each start
        VerdictResult verdict;
    };

    // show: tell onVerdict (not while the program closes: the windows are going).
    void Decide(int window, OpenTest& test, bool final, bool show = true);
    TestRecordHead HeadOf(int window, const CDevice& device, int64_t timeMs) const;

    TestRecordWriter* writer_;
    TestProfile profile_;
    Station station_;
    std::map<int, OpenTest> open_;
    // Lines a window showed while it had no camera (the "修改IP为…" before the binding, the
    // "原设备…已离线" of a replaced camera): they open the window's next test.
    std::map<int, std::vector<std::pair<int64_t, std::string>>> waiting_;
};
