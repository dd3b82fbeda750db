#pragma once

#include "storage/TestRecord.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ITestRecordTarget;

// Keeps the test records on one thread of its own. The station's thread only queues what
// happened (a few hundred nanoseconds under a mutex, no text conversion, no file); the writer
// converts the GBK texts, and once a second writes every test that changed in one
// transaction. A test's lines are in the file within about a second of being shown; a crash
// loses at most what was queued since the last commit.
//
// When a write fails (full disk, unwritable file) the changes stay queued and are tried again
// a second later; onTrouble hears of it once when writing stops working and once when it works
// again, on the writer's thread. A nearly full disk lets some writes through and fails others:
// a failure within a minute of the last recovery is the same trouble and is not told again.
class TestRecordWriter {
public:
    using Key = uint64_t;
    // ok: false when writing stopped working (why, UTF-8), true when it works again.
    using TroubleListener = std::function<void(bool ok, const std::string& why)>;

    TestRecordWriter(std::unique_ptr<ITestRecordTarget> target, TroubleListener onTrouble,
                     std::chrono::milliseconds cadence = std::chrono::milliseconds(1000));
    // Writes what is queued (one last try) and ends the thread.
    ~TestRecordWriter();
    TestRecordWriter(const TestRecordWriter&) = delete;
    TestRecordWriter& operator=(const TestRecordWriter&) = delete;

    // Texts are the station's GBK. Begin gives the key of the new test.
    Key Begin(const TestRecordHead& head);
    void Line(Key key, int64_t timeMs, std::string text);
    void Fact(Key key, TestFact fact, std::string value);
    void P2pId(Key key, std::string p2pId, std::string isolationId);
    void End(Key key, int64_t timeMs, std::string how);

    // Writes everything queued so far before it returns; false when that write failed.
    bool Flush();

    // Tests ended and not yet written, kept in memory while writing fails; past this many the
    // oldest are dropped (and counted in the debug log through onTrouble's why).
    static constexpr size_t kMaxUnwrittenEnded = 20000;
    // A failure this soon after a recovery is the same trouble.
    static constexpr std::chrono::seconds kSameTrouble{60};

private:
    enum class Kind { Begin, Line, Fact, P2p, End };
    struct Change {
        Kind kind;
        Key key;
        int64_t time = 0;
        int field = 0;
        std::string text = {};
        std::string text2 = {};
        TestRecordHead head = {};
    };

    void Run();
    void Apply(std::vector<Change>& changes);
    bool WriteDirty();

    std::unique_ptr<ITestRecordTarget> target_;
    TroubleListener onTrouble_;
    std::chrono::milliseconds cadence_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable flushed_;
    std::vector<Change> queue_;
    Key nextKey_ = 1;
    bool stop_ = false;
    uint64_t flushAsked_ = 0; // Flush calls so far
    uint64_t flushDone_ = 0;  // Flush calls the writer has served
    bool lastFlushOk_ = true;

    // The writer thread's own.
    std::map<Key, TestRecord> open_;
    std::map<Key, bool> dirty_; // key -> ended
    bool failing_ = false;
    bool toldFailure_ = false;                          // told, and no recovery told since
    std::chrono::steady_clock::time_point recovered_{}; // when the last told trouble ended
    bool everTold_ = false;
    size_t dropped_ = 0;

    std::thread thread_;
};
