/*
 * Builds test records from events queued by the station threads and writes them from a single
 * background thread. Begin, Line, Fact, P2pId and End only append a Change under the mutex; Run
 * swaps the queue out at each cadence tick or flush request, Apply folds the changes into open_
 * and marks the records in dirty_, and WriteDirty hands all dirty records to the target in one
 * call. Records stay in open_ until they have ended and been written. Flush uses numbered tickets
 * so that each caller waits for a round that began after its call.
 */
#include "storage/TestRecordWriter.h"

#include "app/TextCodec.h"
#include "storage/TestRecordFile.h"

#include <utility>

TestRecordWriter::TestRecordWriter(std::unique_ptr<ITestRecordTarget> target, TroubleListener onTrouble,
                                   std::chrono::milliseconds cadence)
    : target_(std::move(target)), onTrouble_(std::move(onTrouble)), cadence_(cadence)
{
    // The thread starts after every member is initialised, since Run reads them at once.
    thread_ = std::thread([this] { Run(); });
}

// Run sees stop_ and does one more round, applying and writing whatever is still queued, then
// returns, whether that write succeeds or fails.
TestRecordWriter::~TestRecordWriter()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

// Keys start at 1 and only grow, so later tests sort after earlier ones in open_ and dirty_.
TestRecordWriter::Key TestRecordWriter::Begin(const TestRecordHead& head)
{
    std::lock_guard lock(mutex_);
    const Key key = nextKey_++;
    Change c{Kind::Begin, key};
    c.head = head;
    queue_.push_back(std::move(c));
    return key;
}

void TestRecordWriter::Line(Key key, int64_t timeMs, std::string text)
{
    std::lock_guard lock(mutex_);
    queue_.push_back(Change{Kind::Line, key, timeMs, 0, std::move(text)});
}

void TestRecordWriter::Fact(Key key, TestFact fact, std::string value)
{
    std::lock_guard lock(mutex_);
    queue_.push_back(Change{Kind::Fact, key, 0, static_cast<int>(fact), std::move(value)});
}

void TestRecordWriter::P2pId(Key key, std::string p2pId, std::string isolationId)
{
    std::lock_guard lock(mutex_);
    queue_.push_back(Change{Kind::P2p, key, 0, 0, std::move(p2pId), std::move(isolationId)});
}

void TestRecordWriter::End(Key key, int64_t timeMs, std::string how)
{
    std::lock_guard lock(mutex_);
    queue_.push_back(Change{Kind::End, key, timeMs, 0, std::move(how)});
}

// The ticket is this call's number; the writer serves every ticket up to the asked count it read
// before writing, so a Flush issued during a write waits for the next round.
bool TestRecordWriter::Flush()
{
    std::unique_lock lock(mutex_);
    const uint64_t ticket = ++flushAsked_;
    wake_.notify_all();
    flushed_.wait(lock, [&] { return flushDone_ >= ticket; });
    return lastFlushOk_;
}

void TestRecordWriter::Run()
{
    std::unique_lock lock(mutex_);
    auto next = std::chrono::steady_clock::now() + cadence_;
    for (;;) {
        // Wakes at the cadence, on stop, or when a Flush is pending; a notify without either
        // leaves the wait asleep.
        wake_.wait_until(lock, next, [&] { return stop_ || flushAsked_ > flushDone_; });
        const bool stopping = stop_;
        // Captured with the queue under the lock: this round serves exactly the Flush calls made
        // before the swap.
        const uint64_t asked = flushAsked_;
        std::vector<Change> changes;
        changes.swap(queue_);
        lock.unlock();

        // Apply and the write run without the lock, so the station threads can keep queueing
        // meanwhile.
        Apply(changes);
        const bool ok = WriteDirty();
        next = std::chrono::steady_clock::now() + cadence_;

        lock.lock();
        if (asked > flushDone_) {
            flushDone_ = asked;
            lastFlushOk_ = ok;
            flushed_.notify_all();
        }
        // Changes queued during the final write keep the loop running for another round.
        if (stopping && queue_.empty()) {
            return;
        }
    }
}

// Begin creates the record and converts its GBK texts; every later change converts its own text
// and marks the record dirty. The flag becomes true at End and stays true.
void TestRecordWriter::Apply(std::vector<Change>& changes)
{
    for (Change& c : changes) {
        if (c.kind == Kind::Begin) {
            TestRecord& r = open_[c.key];
            r.head = std::move(c.head);
            for (std::string* t : {&r.head.station, &r.head.operatorName, &r.head.serial, &r.head.model, &r.head.p2pId,
                                   &r.head.stationAddress, &r.head.address, &r.head.isolationId}) {
                *t = GbkToUtf8(*t);
            }
            // A new test is written even before anything else happens to it.
            dirty_[c.key] = false;
            continue;
        }
        auto it = open_.find(c.key);
        if (it == open_.end()) {
            continue; // dropped while writing failed
        }
        TestRecord& r = it->second;
        switch (c.kind) {
        case Kind::Line:
            AppendTestLine(r.lines, c.time, GbkToUtf8(c.text));
            break;
        case Kind::Fact:
            r.facts[static_cast<size_t>(c.field)] = GbkToUtf8(c.text);
            break;
        case Kind::P2p:
            r.head.p2pId = GbkToUtf8(c.text);
            r.head.isolationId = GbkToUtf8(c.text2);
            break;
        case Kind::End:
            r.endMs = c.time;
            r.ended = GbkToUtf8(c.text);
            break;
        case Kind::Begin:
            break;
        }
        bool& ended = dirty_[c.key];
        ended = ended || c.kind == Kind::End;
    }
}

// On success every ended record leaves memory and trouble that was told is cleared; on failure all
// dirty records stay for the next round.
bool TestRecordWriter::WriteDirty()
{
    if (dirty_.empty()) {
        return true;
    }
    std::vector<TestRecord*> records;
    records.reserve(dirty_.size());
    for (const auto& [key, ended] : dirty_) {
        // Pointers into open_ stay valid through Write, which may set the ids of new records.
        records.push_back(&open_[key]);
    }
    std::string why;
    if (target_->Write(records, why)) {
        for (const auto& [key, ended] : dirty_) {
            if (ended) {
                open_.erase(key);
            }
        }
        dirty_.clear();
        failing_ = false;
        if (toldFailure_) {
            toldFailure_ = false;
            recovered_ = std::chrono::steady_clock::now();
            if (onTrouble_) {
                onTrouble_(true, target_->Describe() +
                                     (dropped_ > 0 ? ", " + std::to_string(dropped_) + " ended tests dropped meanwhile"
                                                   : std::string()));
            }
        }
        return true;
    }
    // Kept for the next try; beyond the limit the oldest ended tests go.
    size_t ended = 0;
    for (const auto& [key, isEnded] : dirty_) {
        ended += isEnded ? 1 : 0;
    }
    // dirty_ is ordered by key, so the lowest keys, the earliest begun among the ended tests, are
    // dropped first, until 20000 remain.
    for (auto it = dirty_.begin(); ended > kMaxUnwrittenEnded && it != dirty_.end();) {
        if (it->second) {
            open_.erase(it->first);
            it = dirty_.erase(it);
            --ended;
            ++dropped_;
        } else {
            ++it;
        }
    }
    if (!failing_) {
        failing_ = true;
        // The first failure is always told; after a recovery, a failure within kSameTrouble of it
        // stays silent, and since toldFailure_ then stays false its recovery is not told either.
        if (!everTold_ || std::chrono::steady_clock::now() - recovered_ >= kSameTrouble) {
            everTold_ = true;
            toldFailure_ = true;
            if (onTrouble_) {
                onTrouble_(false, target_->Describe() + ": " + why);
            }
        }
    }
    return false;
}
