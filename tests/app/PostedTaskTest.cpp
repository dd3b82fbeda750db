// A task posted to the UI thread that throws: the line in the debug log names the exception and
// the loop runs the next task, for each loop that runs posted tasks.
#include "app/BenchmateApp.h"
#include "tests/support/ManualScheduler.h"
#include "tests/support/TempDir.h"
#include "tools/idd/DaemonLoop.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct LineFault {};

struct Thrower {
    const char* name;
    std::function<void()> task;
    std::string logged; // what the line names
};

std::vector<Thrower> Throwers()
{
    return {
        {"std exception", [] { throw std::out_of_range("map::at"); }, "std::out_of_range: map::at"},
        {"not an std exception", [] { throw LineFault{}; }, "(anonymous namespace)::LineFault: "},
        {"int", [] { throw 7; }, "int: "},
        {"empty task", std::function<void()>(), "std::bad_function_call: bad_function_call"},
    };
}

class PostedTasks : public ::testing::Test {
protected:
    void SetUp() override
    {
        app_.m_workingFolder = dir_.Path();
        app_.StartDebugLog();
    }
    void TearDown() override { app_.StopDebugLog(); }

    // The debug log so far (stops the writer so every line is in the file, then starts it again).
    std::string Log()
    {
        app_.StopDebugLog();
        std::string bytes = ReadFileBytes(dir_ / "debuglog.txt");
        app_.StartDebugLog();
        return bytes;
    }

    void ExpectLogged(const std::string& log, const std::string& what)
    {
        EXPECT_NE(log.find("[RunPostedTask:"), std::string::npos) << log;
        EXPECT_NE(log.find("任务异常结束: " + what), std::string::npos) << log;
    }

    CBenchmateApp& app_ = AfxGetBenchmateApp();
    TempDir dir_;
};

} // namespace

TEST_F(PostedTasks, QueuePosterLogsTheExceptionAndRunsTheNextTask)
{
    for (const Thrower& t : Throwers()) {
        SCOPED_TRACE(t.name);
        QueuePoster poster;
        bool next = false;
        poster.Post(t.task);
        poster.Post([&] { next = true; });
        EXPECT_NO_THROW(EXPECT_EQ(poster.Drain(), 2u));
        EXPECT_TRUE(next);
        ExpectLogged(Log(), t.logged);
    }
}

// The daemon's loop ends only by its signal, never by a task.
TEST_F(PostedTasks, DaemonLoopLogsTheExceptionAndRunsTheNextTask)
{
    DaemonLoop loop;
    std::vector<std::string> ran;
    for (const Thrower& t : Throwers()) {
        loop.Post(t.task);
        loop.Post([&ran, name = t.name] { ran.push_back(name); });
    }
    loop.Post([] { raise(SIGTERM); }); // to this thread: the log writer started before the loop blocked it
    EXPECT_EQ(loop.Run(), SIGTERM);
    ASSERT_EQ(ran.size(), Throwers().size());
    const std::string log = Log();
    for (const Thrower& t : Throwers()) {
        SCOPED_TRACE(t.name);
        ExpectLogged(log, t.logged);
    }
}
