// The one helper every program of the station, its tests and tools run children with.
#include "app/ChildProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

namespace {

// Splits the text on '\n' with no empty last element for a final newline: "a\nb\n" gives
// {"a","b"}, while "a\n\nb" gives {"a","","b"}.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    for (size_t pos = 0; pos < text.size();) {
        const size_t nl = text.find('\n', pos);
        lines.push_back(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
        pos = nl == std::string::npos ? text.size() : nl + 1;
    }
    return lines;
}

} // namespace

TEST(ChildProcess, EnvironmentIsInheritedExtendedOrReplaced)
{
    // These variables are set in the test's own environment so the child inherits them. EXPECT
    // rather than ASSERT keeps the unsetenv calls at the end reachable.
    setenv("BM_CHILD_KEPT", "kept", 1);
    setenv("BM_CHILD", "old", 1);
    int exitCode = -1;
    // A name that only starts like another one is not replaced with it.
    const auto inherited =
        Lines(RunChildForOutput({"/usr/bin/env"}, exitCode, {.extraEnv = {"BM_CHILD=new", "BM_CHILD_ADDED=added"}}));
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(std::count(inherited.begin(), inherited.end(), "BM_CHILD=new"), 1);
    EXPECT_EQ(std::count(inherited.begin(), inherited.end(), "BM_CHILD=old"), 0);
    EXPECT_EQ(std::count(inherited.begin(), inherited.end(), "BM_CHILD_KEPT=kept"), 1);
    EXPECT_EQ(std::count(inherited.begin(), inherited.end(), "BM_CHILD_ADDED=added"), 1);

    // With inheritEnv false, the child sees only extraEnv, so env prints exactly one line.
    const auto alone =
        Lines(RunChildForOutput({"/usr/bin/env"}, exitCode, {.inheritEnv = false, .extraEnv = {"BM_CHILD=alone"}}));
    EXPECT_EQ(alone, std::vector<std::string>{"BM_CHILD=alone"});
    unsetenv("BM_CHILD_KEPT");
    unsetenv("BM_CHILD");
}

TEST(ChildProcess, WholeLinesInputAndExitCode)
{
    CChildProcess child;
    // The script reads one line, echoes it back with an unterminated tail, then exits with code 3.
    ASSERT_TRUE(child.Start({"/bin/sh", "-c", "read a; printf 'got %s\\nno end' \"$a\"; exit 3"},
                            {.input = ChildStream::Pipe, .output = ChildStream::Pipe}));
    child.WriteInputAndClose("hello\n");
    std::string line;
    ASSERT_TRUE(child.ReadLine(line, 10000));
    EXPECT_EQ(line, "got hello");
    EXPECT_FALSE(child.ReadLine(line, 10000)); // a last line without "\n" is never handed out
    EXPECT_EQ(child.Wait(), 3);
    // A second Wait returns the stored code again.
    EXPECT_EQ(child.Wait(), 3);
    EXPECT_EQ(child.TermSignal(), 0);
    // RunChildProcess feeds the input string and returns the exit code; 0 here means the child
    // read exactly "secret".
    EXPECT_EQ(RunChildProcess({"/bin/sh", "-c", "read a; test \"$a\" = secret"}, "secret\n"), 0);
}

TEST(ChildProcess, TimedWaitLeavesTheChildRunningAndASignalEndsIt)
{
    CChildProcess child;
    ASSERT_TRUE(child.Start({"/bin/sleep", "30"}));
    // A timed Wait returns -1 while the child still runs, and it leaves the child running.
    EXPECT_EQ(child.Wait(50), -1);
    EXPECT_TRUE(child.Running());
    EXPECT_TRUE(child.Signal(SIGTERM));
    // A death by signal also makes Wait return -1, since there is no exit code; TermSignal then
    // gives the signal.
    EXPECT_EQ(child.Wait(10000), -1);
    EXPECT_FALSE(child.Running());
    EXPECT_EQ(child.TermSignal(), SIGTERM);
    EXPECT_FALSE(child.Signal(SIGTERM)); // nothing left to signal
}

TEST(ChildProcess, AProgramThatCannotStart)
{
    CChildProcess child;
    // A program that cannot be run fails Start itself instead of showing up as a child that exits;
    // an empty argument list fails the same way.
    EXPECT_FALSE(child.Start({"/nonexistent/program"}));
    EXPECT_FALSE(child.Running());
    EXPECT_FALSE(child.Start({}));
    int exitCode = 0;
    // For a program that cannot start, RunChildForOutput returns empty output with exitCode -1,
    // and RunChildProcess returns -1.
    EXPECT_EQ(RunChildForOutput({"/nonexistent/program"}, exitCode), "");
    EXPECT_EQ(exitCode, -1);
    EXPECT_EQ(RunChildProcess({"/nonexistent/program"}, "x"), -1);
}
