/*
 * Keeps one open test per window, writes its record through the writer when there is one, and
 * keeps its verdict current. Bound opens a test, closing any test still open as replaced, and
 * replays the lines the window showed while it had no camera. StatusLine, Fact and P2pChanged feed
 * the open test, and Released judges it one final time and ends it. Each Fact judges again through
 * Decide, which records and reports the verdict only when it changes.
 */
#include "station/TestRecorder.h"

#include "station/CDevice.h"

#include <cstring>

namespace {

// Once a window without a camera has this many lines waiting, further lines are dropped rather
// than queued.
constexpr size_t kMaxWaitingLines = 64;

// strnlen stops at the array's end, so a field that fills all N bytes without a terminating zero
// is still read only within those bytes.
template <size_t N> std::string Text(const char (&field)[N])
{
    return std::string(field, strnlen(field, N));
}

} // namespace

TestRecorder::TestRecorder(TestRecordWriter* writer, TestProfile profile, Station station)
    : writer_(writer), profile_(std::move(profile)), station_(std::move(station))
{
}

void TestRecorder::Bound(int window, const CDevice& device, int64_t timeMs)
{
    if (open_.count(window) != 0) {
        // The still-open test ends as replaced; Released shows no verdict for it, because only a
        // stop shows one.
        Released(window, timeMs, kEndedReplaced);
    }
    OpenTest& test = open_[window];
    const ModelExpectations* expected = profile_.For(device.m_model);
    test.expected = expected != nullptr ? std::optional<ModelExpectations>(*expected) : std::nullopt;
    // These facts are seeded from the search record without setting their known bits, so Judge
    // still treats the firmware as open until a Fact confirms it.
    test.facts[static_cast<size_t>(TestFact::Firmware)] = Text(device.m_record.firmwareVersion);
    test.facts[static_cast<size_t>(TestFact::Mac)] = Text(device.m_record.mac);
    if (writer_ != nullptr) {
        test.key = writer_->Begin(HeadOf(window, device, timeMs));
        writer_->Fact(test.key, TestFact::Firmware, test.facts[static_cast<size_t>(TestFact::Firmware)]);
        writer_->Fact(test.key, TestFact::Mac, test.facts[static_cast<size_t>(TestFact::Mac)]);
        auto waiting = waiting_.find(window);
        if (waiting != waiting_.end()) {
            for (auto& [ms, line] : waiting->second) {
                writer_->Line(test.key, ms, std::move(line));
            }
        }
    }
    // Waiting lines are dropped even without a writer, so they never open a later test.
    waiting_.erase(window);
    // With expectations and no known fact yet, this judgement gives Pending, which is told to
    // onVerdict.
    Decide(window, test, false);
}

TestRecordHead TestRecorder::HeadOf(int window, const CDevice& device, int64_t timeMs) const
{
    TestRecordHead head;
    head.station = station_.name;
    head.stationAddress = station_.address;
    head.operatorName = station_.operatorName;
    // Records number windows from 1, so window 0 is written as 1.
    head.window = window + 1;
    head.serial = device.Serial();
    head.model = device.m_model;
    head.p2pId = device.P2pId();
    head.isolationId = device.m_isolationId;
    head.address = device.Ip();
    head.startMs = timeMs;
    return head;
}

void TestRecorder::AddressChangeFailed(int window, const CDevice& device, int64_t timeMs)
{
    // No verdict: the camera was never tested, and the window may take another one.
    if (writer_ == nullptr || open_.count(window) != 0) {
        return;
    }
    const TestRecordWriter::Key key = writer_->Begin(HeadOf(window, device, timeMs));
    writer_->Fact(key, TestFact::Firmware, Text(device.m_record.firmwareVersion));
    writer_->Fact(key, TestFact::Mac, Text(device.m_record.mac));
    auto waiting = waiting_.find(window);
    if (waiting != waiting_.end()) {
        for (auto& [ms, line] : waiting->second) {
            writer_->Line(key, ms, std::move(line));
        }
        waiting_.erase(waiting);
    }
    writer_->End(key, timeMs, kEndedAddressChange);
}

void TestRecorder::StatusLine(int window, int64_t timeMs, const std::string& line)
{
    auto it = open_.find(window);
    if (it == open_.end()) {
        auto& waiting = waiting_[window];
        if (waiting.size() < kMaxWaitingLines) {
            waiting.emplace_back(timeMs, line);
        }
        return;
    }
    if (writer_ != nullptr) {
        writer_->Line(it->second.key, timeMs, line);
    }
}

void TestRecorder::P2pChanged(int window, const CDevice& device)
{
    auto it = open_.find(window);
    if (it != open_.end() && writer_ != nullptr) {
        writer_->P2pId(it->second.key, device.P2pId(), device.m_isolationId);
    }
}

void TestRecorder::Released(int window, int64_t timeMs, const std::string& how)
{
    auto it = open_.find(window);
    if (it == open_.end()) {
        return;
    }
    // The stop's verdict stays on the window until the next start; a replaced camera's window
    // is cleared at once, and a closing program shows nothing.
    Decide(window, it->second, true, how == kEndedStop);
    // Decide runs before End and the erase, so the final verdict fact is written into the record
    // before it closes.
    if (writer_ != nullptr) {
        writer_->End(it->second.key, timeMs, how);
    }
    open_.erase(it);
    waiting_.erase(window);
}

void TestRecorder::Cleared(int window)
{
    waiting_.erase(window);
    // Only a window with no open test is told Verdict::None, which clears what a stopped test
    // left; an open test keeps its verdict.
    if (open_.count(window) == 0 && onVerdict) {
        onVerdict(window, VerdictResult{});
    }
}

void TestRecorder::Fact(int window, TestFact fact, const std::string& value)
{
    auto it = open_.find(window);
    if (it == open_.end()) {
        return;
    }
    OpenTest& test = it->second;
    const auto index = static_cast<size_t>(fact);
    // The bit is set even when the value is unchanged, so confirming the seeded firmware makes it
    // known without writing it again.
    test.known.set(index);
    if (test.facts[index] != value) {
        test.facts[index] = value;
        if (writer_ != nullptr) {
            writer_->Fact(test.key, fact, value);
        }
    }
    Decide(window, test, false);
}

VerdictResult TestRecorder::VerdictOf(int window) const
{
    auto it = open_.find(window);
    return it == open_.end() ? VerdictResult{} : it->second.verdict;
}

void TestRecorder::Decide(int window, OpenTest& test, bool final, bool show)
{
    if (!test.expected) {
        return;
    }
    VerdictResult v = Judge(*test.expected, test.facts, test.known, final);
    // An unchanged verdict neither writes to the record nor notifies onVerdict.
    if (v.verdict == test.verdict.verdict && v.reason == test.verdict.reason) {
        return;
    }
    test.verdict = v;
    const std::string text = v.Text();
    // None and Pending both have empty text, so a change between them writes nothing; a change
    // from Pending to Fail writes "不合格：" followed by the reason.
    if (writer_ != nullptr && test.facts[static_cast<size_t>(TestFact::Verdict)] != text) {
        test.facts[static_cast<size_t>(TestFact::Verdict)] = text;
        writer_->Fact(test.key, TestFact::Verdict, text);
    }
    if (show && onVerdict) {
        onVerdict(window, v);
    }
}
