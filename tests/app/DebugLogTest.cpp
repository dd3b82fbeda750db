/*
 * Tests CDebugLog, which accepts lines from any thread through WriteLog (printf-style) or
 * WriteLogText (taken as is) and appends them to debuglog.txt in the folder given to Start. Every
 * line is a local timestamp, an eight-digit hex thread id in brackets, ": ", the message and CRLF.
 * The tests read the file only after Stop, by which point every line queued before it is expected
 * to be on disk. They also cover the kMaxText cut, the optional tag, rotation above one mebibyte
 * to a stamped name, and lines dropped while the folder is missing.
 */
#include "app/DebugLog.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Splits only on CRLF, so a bare LF inside a message would stay inside one entry; the tests count
// lines with this.
std::vector<std::string> SplitCrlf(const std::string& bytes)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < bytes.size()) {
        size_t end = bytes.find("\r\n", pos);
        if (end == std::string::npos) {
            lines.push_back(bytes.substr(pos)); // an unterminated tail shows up as its own entry
            break;
        }
        lines.push_back(bytes.substr(pos, end - pos));
        pos = end + 2;
    }
    return lines;
}

// The first "]: " is the one after the thread id, so a message containing "]: " is still returned
// whole; the result is empty when no separator is found.
std::string MessageOf(const std::string& line)
{
    auto p = line.find("]: ");
    return p == std::string::npos ? std::string() : line.substr(p + 3);
}

} // namespace

TEST(DebugLog, LineHasStampThreadIdAndCrlf)
{
    TempDir dir;
    CDebugLog log;
    log.Start(dir.Path());
    log.WriteLog("value %d and %s", 42, "text");
    // The verbatim path performs no formatting, so "%" sequences, %n included, appear in the file
    // exactly as given.
    log.WriteLogText("100% literal %s %n");
    log.Stop();

    std::string bytes = ReadFileBytes(dir / "debuglog.txt");
    auto lines = SplitCrlf(bytes);
    ASSERT_EQ(lines.size(), 2u);
    std::regex shape(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \[[0-9A-F]{8}\]: .*)");
    for (const auto& l : lines) {
        EXPECT_TRUE(std::regex_match(l, shape)) << l;
        EXPECT_EQ(l.find('\n'), std::string::npos);
    }
    EXPECT_EQ(MessageOf(lines[0]), "value 42 and text");
    EXPECT_EQ(MessageOf(lines[1]), "100% literal %s %n");
    // The last line is terminated too, with no unterminated tail left in the file.
    EXPECT_EQ(bytes.substr(bytes.size() - 2), "\r\n");
}

TEST(DebugLog, AnyBytesAreWrittenAsGiven)
{
    TempDir dir;
    CDebugLog log;
    log.Start(dir.Path());
    // Arbitrary high bytes and an embedded NUL must come back unchanged, so the message length
    // cannot be taken from a C string.
    std::string raw = "\xB2\xE2\xCA\xD4 \xFF\x80\x01 \xD6\xD0";
    raw += std::string("\0mid", 4);
    log.WriteLogText(raw);
    log.Stop();
    auto lines = SplitCrlf(ReadFileBytes(dir / "debuglog.txt"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(MessageOf(lines[0]), raw);
}

TEST(DebugLog, OverlongMessageIsCutAndStillEndsTheLine)
{
    TempDir dir;
    CDebugLog log;
    log.Start(dir.Path());
    // 200000 bytes is far above kMaxText. Both the formatted and the verbatim path must cut the
    // line, including its CRLF, to exactly kMaxText.
    std::string big(200000, 'x');
    log.WriteLog("%s", big.c_str());
    log.WriteLogText(big);
    log.WriteLog("after");
    log.Stop();
    auto lines = SplitCrlf(ReadFileBytes(dir / "debuglog.txt"));
    ASSERT_EQ(lines.size(), 3u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(lines[i].size() + 2, CDebugLog::kMaxText);
        // After the cut, the stamp and thread id are still intact and the message begins; only the
        // tail of the message is lost.
        EXPECT_TRUE(std::regex_search(lines[i], std::regex(R"(^\d{4}-\d{2}-\d{2} .{8} \[[0-9A-F]{8}\]: x)")));
    }
    EXPECT_EQ(MessageOf(lines[2]), "after");
}

// A tool sharing the station's file marks every line as its own; cuts and formats are as
// without the mark.
TEST(DebugLog, ATagBeginsEveryMessage)
{
    TempDir dir;
    CDebugLog log;
    // The tag and ": " come before every message and count toward the kMaxText cut, as the third
    // line's size shows.
    log.SetTag("benchmate-pool");
    log.Start(dir.Path());
    log.WriteLog("value %d", 42);
    log.WriteLogText("100% literal %s");
    log.WriteLog("%s", std::string(200000, 'x').c_str());
    log.Stop();
    auto lines = SplitCrlf(ReadFileBytes(dir / "debuglog.txt"));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(MessageOf(lines[0]), "benchmate-pool: value 42");
    EXPECT_EQ(MessageOf(lines[1]), "benchmate-pool: 100% literal %s");
    EXPECT_EQ(MessageOf(lines[2]).rfind("benchmate-pool: xxx", 0), 0u);
    EXPECT_EQ(lines[2].size() + 2, CDebugLog::kMaxText);
}

TEST(DebugLog, ThreadsNeverInterleaveAndKeepTheirOrder)
{
    TempDir dir;
    CDebugLog log;
    log.Start(dir.Path());
    constexpr int kThreads = 4;
    constexpr int kLines = 2500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&log, t] {
            for (int i = 0; i < kLines; ++i) {
                // Each line carries its thread number, its index and i % 50 copies of the thread's
                // own letter, so a line mixed from two writes would fail the pattern.
                log.WriteLog("t%d line %d %s", t, i, std::string(static_cast<size_t>(i % 50), 'a' + t).c_str());
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    log.Stop();

    auto lines = SplitCrlf(ReadFileBytes(dir / "debuglog.txt"));
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    std::map<int, int> next;
    std::map<int, std::string> tidOf;
    // The groups capture the thread id, the thread number, the index and the letter run.
    std::regex shape(R"(.{19} \[([0-9A-F]{8})\]: t(\d) line (\d+) ([a-z]*))");
    for (const auto& l : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, shape)) << l;
        int t = std::stoi(m[2]);
        int i = std::stoi(m[3]);
        // next[t] starts at 0, so each thread's indices must arrive as 0, 1, 2 and so on, with
        // none missing or reordered.
        EXPECT_EQ(i, next[t]++);
        EXPECT_EQ(m[4].str(), std::string(static_cast<size_t>(i % 50), 'a' + t));
        if (tidOf.count(t) == 0) {
            tidOf[t] = m[1];
        }
        EXPECT_EQ(tidOf[t], m[1].str());
    }
    EXPECT_EQ(tidOf.size(), static_cast<size_t>(kThreads));
}

TEST(DebugLog, StopWritesEveryLineQueuedBeforeIt)
{
    TempDir dir;
    CDebugLog log;
    log.Start(dir.Path());
    for (int i = 0; i < 20000; ++i) {
        log.WriteLog("line %d", i);
    }
    log.Stop();
    EXPECT_EQ(SplitCrlf(ReadFileBytes(dir / "debuglog.txt")).size(), 20000u);
    // after the stop nothing is written any more
    log.WriteLog("late");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(SplitCrlf(ReadFileBytes(dir / "debuglog.txt")).size(), 20000u);
}

TEST(DebugLog, RotatesOnlyAboveOneMebibyte)
{
    struct Case {
        size_t existing;
        bool rotates;
    };
    // A file of exactly 1048576 bytes is kept and appended to; at 1048577 bytes it is renamed
    // before the next line is written.
    for (Case c : {Case{1048576, false}, Case{1048577, true}}) {
        TempDir dir;
        std::string path = dir / "debuglog.txt";
        WriteFileBytes(path, std::string(c.existing, 'o'));
        CDebugLog log;
        log.Start(dir.Path());
        log.WriteLog("next");
        log.Stop();

        std::vector<std::string> rotated;
        for (const auto& e : fs::directory_iterator(dir.Path())) {
            std::string name = e.path().filename().string();
            if (name != "debuglog.txt") {
                rotated.push_back(name);
            }
        }
        std::string current = ReadFileBytes(path);
        if (!c.rotates) {
            EXPECT_TRUE(rotated.empty());
            // Without rotation, the new line follows the old bytes: existing size, plus the first
            // line after them, plus its CRLF.
            EXPECT_EQ(current.size(), c.existing + SplitCrlf(current.substr(c.existing))[0].size() + 2);
        } else {
            ASSERT_EQ(rotated.size(), 1u);
            // The rotated name is the file's name, then "_bk", the date and the time with no
            // separator between them, then ".txt".
            EXPECT_TRUE(std::regex_match(rotated[0], std::regex(R"(debuglog\.txt_bk\d{4}-\d{2}-\d{8}\.txt)")))
                << rotated[0];
            EXPECT_EQ(fs::file_size(dir / rotated[0]), c.existing);
            ASSERT_EQ(SplitCrlf(current).size(), 1u);
            EXPECT_EQ(MessageOf(SplitCrlf(current)[0]), "next");
        }
    }
}

TEST(DebugLog, RotationsWithinOneSecondLoseNothing)
{
    TempDir dir;
    CDebugLog log;
    log.Start(dir.Path());
    const std::string filler(1000, 'f');
    constexpr int kLines = 4000; // about 4 MiB: several rotations, most within one second
    for (int i = 0; i < kLines; ++i) {
        log.WriteLog("%d %s", i, filler.c_str());
    }
    log.Stop();
    size_t total = 0;
    int files = 0;
    for (const auto& e : fs::directory_iterator(dir.Path())) {
        total += SplitCrlf(ReadFileBytes(e.path().string())).size();
        ++files;
        // Rotation is checked before a line is written, so a file can pass the limit by at most
        // about one line.
        EXPECT_LE(fs::file_size(e.path()), 1048576u + 1100u) << e.path();
    }
    EXPECT_EQ(total, static_cast<size_t>(kLines));
    EXPECT_GE(files, 4);
}

TEST(DebugLog, FailedRenameKeepsTheLineInTheCurrentFile)
{
    TempDir dir;
    std::string path = dir / "debuglog.txt";
    WriteFileBytes(path, std::string(1048577, 'o'));
    // Occupy every rotated name of the next seconds, suffixed ones included: rename fails.
    std::time_t now = std::time(nullptr);
    for (int s = 0; s < 5; ++s) {
        std::time_t t = now + s;
        std::tm tm{};
        localtime_r(&t, &tm);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d%H%M%S", &tm);
        std::string blocked = CDebugLog::RotatedName(path, stamp);
        WriteFileBytes(blocked, "taken");
        for (int n = 1; n < 100; ++n) {
            WriteFileBytes(blocked.substr(0, blocked.size() - 4) + "_" + std::to_string(n) + ".txt", "taken");
        }
    }
    CDebugLog log;
    log.Start(dir.Path());
    log.WriteLog("kept");
    log.Stop();
    std::string current = ReadFileBytes(path);
    // When no name is free, the line is appended to the oversized file rather than dropped.
    ASSERT_GT(current.size(), 1048577u);
    EXPECT_EQ(MessageOf(SplitCrlf(current.substr(1048577)).at(0)), "kept");
}

TEST(DebugLog, MissingFolderLosesLinesUntilItExists)
{
    TempDir dir;
    std::string folder = dir / "later";
    CDebugLog log;
    // The folder does not exist yet. Lines written before it appears are dropped, not kept for
    // later.
    log.Start(folder);
    log.WriteLog("lost");
    // The sleep lets the writer try "lost" before the folder is created.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    fs::create_directories(folder);
    log.WriteLog("found");
    log.Stop();
    auto lines = SplitCrlf(ReadFileBytes(folder + "/debuglog.txt"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(MessageOf(lines[0]), "found");
}

TEST(DebugLog, RotatedNameIsCutAt511Bytes)
{
    EXPECT_EQ(CDebugLog::RotatedName("/x/debuglog.txt", "2026-08-27180526"), "/x/debuglog.txt_bk2026-08-27180526.txt");
    // A name that would come out longer is cut to exactly 511 bytes.
    EXPECT_EQ(CDebugLog::RotatedName(std::string(600, 'a'), "s").size(), 511u);
}
