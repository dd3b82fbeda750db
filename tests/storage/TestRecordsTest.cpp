// The test records' file and writer thread: what is written is found and exported as it was
// shown, a killed writer never damages what it wrote before, a full disk or an unwritable file
// is told once while the writing goes on being tried.
#include "app/TextCodec.h"
#include "storage/CsvFields.h"
#include "storage/TestRecordCsv.h"
#include "storage/TestRecordFile.h"
#include "storage/TestRecordWriter.h"
#include "tests/storage/StorageChild.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <thread>

namespace {

struct Told {
    std::mutex mutex;
    std::vector<std::pair<bool, std::string>> calls;
    TestRecordWriter::TroubleListener Listener()
    {
        return [this](bool ok, const std::string& why) {
            std::lock_guard lock(mutex);
            calls.emplace_back(ok, why);
        };
    }
    size_t Count()
    {
        std::lock_guard lock(mutex);
        return calls.size();
    }
};

std::string IntegrityOf(const std::string& path)
{
    sqlite3* db = nullptr;
    std::string result = "cannot open";
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW) {
            result = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        }
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return result;
}

TestRecordHead Head(const std::string& serial, int64_t startMs)
{
    TestRecordHead h;
    h.station = "bench-1";
    h.stationAddress = "192.168.1.10";
    h.operatorName = "张三";
    h.window = 3;
    h.serial = serial;
    h.model = "IPC-T31";
    h.p2pId = "TUTK-" + serial;
    h.address = "192.168.1.203";
    h.startMs = startMs;
    return h;
}

} // namespace

TEST(TestRecords, WrittenTestsAreFoundReadAndExportedAsShown)
{
    TempDir dir;
    const std::string path = dir / "testrecords.db";
    Told told;
    const int64_t day = 1704067200000LL; // 2024-01-01 00:00 UTC
    {
        TestRecordWriter writer(std::make_unique<TestRecordFile>(path), told.Listener(), std::chrono::milliseconds(50));
        const auto a = writer.Begin(Head("Sn-Ab1", day + 1000));
        writer.Line(a, day + 1001, "08:00:01  192.168.1.203  IPC-T31:192.168.1.203:Sn-Ab1");
        writer.Line(a, day + 1002, "08:00:02  192.168.1.203  设备登录成功");
        writer.Line(a, day + 1003,
                    "odd\x1e"
                    "separator\x1f"
                    "bytes");
        writer.Fact(a, TestFact::Mac, "aa:bb:cc:00:11:22");
        writer.Fact(a, TestFact::Sd1, "29760 MB");
        writer.Fact(a, TestFact::Verdict, "不合格：没有4G卡号");
        writer.End(a, day + 5000, "停止测试");
        const auto b = writer.Begin(Head("=HYPERLINK(\"x\")", day + 86400000LL + 10));
        writer.Line(b, day + 86400000LL + 11, "+still running");

        // Without a flush the lines reach the file at the writer's own pace.
        TestRecordFile reader(path);
        std::vector<TestRecord> found;
        std::string why;
        for (int i = 0; i < 200 && found.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_TRUE(reader.Search("=HYPERLINK(\"x\")", 10, found, why)) << why;
        }
        ASSERT_EQ(found.size(), 1u) << "not on disk within 2 s";
    }
    EXPECT_EQ(told.Count(), 0u);

    TestRecordFile reader(path);
    std::string why;
    // Serial number, P2P ID or MAC address, else the start of one, ASCII case ignored; a P2P ID
    // as a window shows it, with its isolation suffix.
    for (const auto& [key, hits] : std::vector<std::pair<std::string, size_t>>{{"SN-AB1", 1},
                                                                               {"tutk-sn-ab1", 1},
                                                                               {"TUTK-SN-AB1@001", 1},
                                                                               {"AA:BB:CC:00:11:22", 1},
                                                                               {"aa:bb:cc", 1},
                                                                               {"Sn-Ab", 1},
                                                                               {"SN-AB12", 0},
                                                                               {"SN_AB", 0},
                                                                               {"nothing", 0}}) {
        std::vector<TestRecord> found;
        ASSERT_TRUE(reader.Search(key, 10, found, why)) << why;
        EXPECT_EQ(found.size(), hits) << key;
    }
    std::vector<TestRecord> found;
    ASSERT_TRUE(reader.Search("sn-ab1", 10, found, why));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(found[0].lines.empty()); // a list needs no lines

    TestRecord r;
    ASSERT_TRUE(reader.Read(found[0].id, r, why)) << why;
    EXPECT_EQ(r.head.operatorName, GbkToUtf8("张三"));
    EXPECT_EQ(r.head.window, 3);
    EXPECT_EQ(r.endMs, day + 5000);
    EXPECT_EQ(r.ended, GbkToUtf8("停止测试"));
    EXPECT_EQ(r.Fact(TestFact::Verdict), GbkToUtf8("不合格：没有4G卡号"));
    const std::vector<std::string> lines = TestRecordLines(r);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], GbkToUtf8("08:00:02  192.168.1.203  设备登录成功"));
    EXPECT_EQ(lines[2], "odd separator bytes");
    std::vector<int64_t> times;
    ForEachTestLine(r.lines, [&](int64_t ms, std::string_view) {
        times.push_back(ms);
        return true;
    });
    EXPECT_EQ(times, (std::vector<int64_t>{day + 1001, day + 1002, day + 1003}));

    // The date range: the second day holds the test under way, which a crash would leave so.
    std::vector<TestRecord> second;
    ASSERT_TRUE(reader.SearchDates(day + 86400000LL, day + 2 * 86400000LL, 10, second, why));
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(TestRecordEnding(second[0]), GbkToUtf8("未结束"));

    std::string csv(kCsvByteOrderMark);
    AppendCsvLine(csv, TestRecordCsvHeadings());
    size_t rows = 0;
    ASSERT_TRUE(reader.Export(
        day, day + 2 * 86400000LL,
        [&](const TestRecord& t) {
            AppendTestRecordCsvLine(csv, t);
            ++rows;
            return true;
        },
        why));
    EXPECT_EQ(rows, 2u);
    // The allocation export's guard: no formula, no line of its own for a field's line break.
    EXPECT_NE(csv.find("\"'=HYPERLINK(\"\"x\"\")\""), std::string::npos) << csv;
    EXPECT_NE(csv.find(",'+still running\r\n"), std::string::npos) << csv;
    EXPECT_NE(csv.find("IPC-T31:192.168.1.203:Sn-Ab1\n08:00:02"), std::string::npos);
}

// The writer is killed at random moments while tests are written; after each kill the file is
// sound, and every test the writer had flushed, this round's and every earlier round's, is there
// whole.
TEST(TestRecords, KilledWriterLeavesEarlierTestsIntact)
{
    TempDir dir;
    const std::string path = dir / "testrecords.db";
    std::mt19937 random(20261213);
    std::map<std::string, long> flushedByRound;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        const std::string prefix = "R" + std::to_string(round) + "-";
        CChildProcess child;
        ASSERT_TRUE(StartStorageChild(child, {"records", path, prefix}));
        const long killAfter = std::uniform_int_distribution<long>(1, 40)(random);
        long flushed = 0;
        std::string line;
        while (flushed < killAfter * 7 && child.ReadLine(line, 20000)) {
            if (line.rfind("FLUSHED ", 0) == 0) {
                flushed = std::atol(line.c_str() + 8);
            }
        }
        // sometimes right after a flush, sometimes in the middle of the next one
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 30)(random)));
        child.Kill();
        child.Wait();
        ASSERT_GT(flushed, 0);
        flushedByRound[prefix] = flushed;

        ASSERT_EQ(IntegrityOf(path), "ok");
        TestRecordFile reader(path);
        std::string why;
        for (const auto& [earlier, count] : flushedByRound) {
            for (long n = 0; n < count; n += std::max(1L, count / 10)) {
                const std::string serial = earlier + std::to_string(n);
                std::vector<TestRecord> found;
                ASSERT_TRUE(reader.Search(serial, 10, found, why)) << why;
                ASSERT_EQ(found.size(), 1u) << serial;
                TestRecord r;
                ASSERT_TRUE(reader.Read(found[0].id, r, why)) << why;
                EXPECT_EQ(r.ended, "stop") << serial;
                EXPECT_EQ(r.Fact(TestFact::Iccid), "ICCID" + std::to_string(n));
                const auto lines = TestRecordLines(r);
                ASSERT_EQ(lines.size(), 40u) << serial;
                EXPECT_EQ(lines[39], "line 39 of " + serial);
            }
        }
    }
}

// Files may not grow past 256 KiB: the writer tells of it once, keeps taking tests (nothing
// waits, nothing is thrown) and the file holds what was written before, readable.
TEST(TestRecords, FullDiskIsToldOnceAndTheTestsGoOn)
{
    TempDir dir;
    const std::string path = dir / "testrecords.db";
    CChildProcess child;
    ASSERT_TRUE(StartStorageChild(child, {"records", path, "F", "limit", std::to_string(256 * 1024)}));
    int troubles = 0;
    int recoveries = 0;
    bool done = false;
    std::string line;
    while (child.ReadLine(line, 30000)) {
        troubles += line == "TROUBLE 0" ? 1 : 0;
        recoveries += line == "TROUBLE 1" ? 1 : 0;
        done = done || line == "DONE 300";
    }
    // some writes still fit after the first failure: one recovery at most is told
    EXPECT_LE(recoveries, 1);
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_TRUE(done);
    EXPECT_EQ(troubles, 1);
    EXPECT_EQ(IntegrityOf(path), "ok");
    TestRecordFile reader(path);
    std::vector<TestRecord> found;
    std::string why;
    ASSERT_TRUE(reader.Search("F0", 10, found, why)) << why;
    EXPECT_EQ(found.size(), 1u);
}

TEST(TestRecords, TheWriterMakesAMissingFolder)
{
    TempDir dir;
    const std::string path = dir / "fresh/db/testrecords.db";
    Told told;
    {
        TestRecordWriter writer(std::make_unique<TestRecordFile>(path), told.Listener(), std::chrono::milliseconds(10));
        const auto key = writer.Begin(Head("SN1", 1));
        writer.Line(key, 0, "line");
        EXPECT_TRUE(writer.Flush());
    }
    EXPECT_EQ(told.Count(), 0u);
    TestRecordFile reader(path);
    std::vector<TestRecord> found;
    std::string why;
    ASSERT_TRUE(reader.Search("SN1", 10, found, why)) << why;
    EXPECT_EQ(found.size(), 1u);
}

TEST(TestRecords, UnwritableOrNewerFileIsToldOnceAndLeftAlone)
{
    TempDir dir;
    struct Case {
        const char* name;
        std::string path;
        const char* why;
    };
    const std::string newer = dir / "newer.db";
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(newer.c_str(), &db), SQLITE_OK);
        sqlite3_exec(db, "CREATE TABLE test_records(x);PRAGMA user_version=2", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    // A folder that cannot be made: its parent is a file.
    const std::string blocker = dir / "db";
    std::fclose(std::fopen(blocker.c_str(), "w"));
    for (const Case& c : {Case{"folder cannot be made", blocker + "/testrecords.db", "unable to open"},
                          Case{"newer program's file", newer, "newer program"}}) {
        SCOPED_TRACE(c.name);
        Told told;
        {
            TestRecordWriter writer(std::make_unique<TestRecordFile>(c.path), told.Listener(),
                                    std::chrono::milliseconds(10));
            const auto key = writer.Begin(Head("SN1", 1));
            for (int i = 0; i < 5; ++i) {
                writer.Line(key, i, "line");
                EXPECT_FALSE(writer.Flush());
            }
        }
        ASSERT_EQ(told.Count(), 1u);
        EXPECT_FALSE(told.calls[0].first);
        EXPECT_NE(told.calls[0].second.find(c.why), std::string::npos) << told.calls[0].second;
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(newer.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &s, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(s, 0), 2);
    sqlite3_finalize(s);
    sqlite3_close(db);
}
