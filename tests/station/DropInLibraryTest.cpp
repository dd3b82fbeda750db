// The station's test run on whichever network library the loader finds. Run once as built (our
// library, from the build's lib/) and once with a second implementation of the same interface
// first on LD_LIBRARY_PATH (BM_DROPIN_LIBRARY names its file): the same program, not rebuilt.
// The second one exports the required functions only; what it was asked shows in the file it
// writes (BM_TABLE_NETSDK_LOG) and in the windows.
#include "app/TextCodec.h"
#include "station/CDevice.h"
#include "station/NetSdkCameraSdk.h"
#include "tests/station/LoadedLibrary.h"
#include "tests/support/TempDir.h"
#include "tests/support/station/TestRunFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

class DropInLibrary : public TestRunFixtureOf<NetSdkCameraSdk> {
protected:
    // Before the library's TQ_NETSDK_IPC_Init (Build), which reads it.
    void SetUp() override { setenv("BM_TABLE_NETSDK_LOG", (dir / "table.log").c_str(), 1); }

    void TearDown() override
    {
        if (run) {
            run->Close();
        }
        TestRunFixtureOf::TearDown();
    }

    bool HasLine(int window, const std::string& text) const { return windows->HasLine(window, text); }

    // The second library's lines that begin with what (its calls, as it wrote them).
    std::vector<std::string> TableLines(const std::string& what) const
    {
        std::vector<std::string> out;
        std::istringstream lines(ReadFileBytes(dir / "table.log"));
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind(what + " ", 0) == 0) {
                out.push_back(line);
            }
        }
        return out;
    }

    // Advances the run's clock a second at a time, giving the library's threads (its delivery,
    // the station's worker) their turn, until done holds (true) or 200 of its seconds passed.
    template <typename Done> bool RunUntil(Done done)
    {
        for (int i = 0; i < 200; ++i) {
            poster.Drain();
            if (done()) {
                return true;
            }
            scheduler.Advance(1000);
            poster.Drain();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return done();
    }

    bool LoggedIn(int window) const { return HasLine(window, "设备登录成功"); }

    std::string Dump(int window) const
    {
        std::string out;
        for (const std::string& l : windows->Texts(window)) {
            out += GbkToUtf8(l) + "\n";
        }
        return out;
    }

    TempDir dir;
};

} // namespace

TEST_F(DropInLibrary, TheStationRunsOnTheLibraryItsPathFinds)
{
    const std::string loaded = LibraryOf(reinterpret_cast<void*>(&TQ_NETSDK_IPC_Init));
    const char* dropIn = std::getenv("BM_DROPIN_LIBRARY");
    if (dropIn == nullptr) {
        EXPECT_EQ(loaded, RealPath(BM_OUR_NETSDK));
        return;
    }
    ASSERT_EQ(loaded, RealPath(dropIn));

    app.m_autoModifyIP = 0;
    app.m_autoReboot = 0;
    app.m_audioTest = 0;
    Build(1, 2);
    run->Start();
    // the login's success comes later, from the library's own thread
    ASSERT_TRUE(RunUntil([&] { return run->BoundCount() == 2 && LoggedIn(0) && LoggedIn(1); })) << Dump(0) << Dump(1);
    EXPECT_EQ(TableLines("login"),
              (std::vector<std::string>{"login TBLCAM0001 127.77.0.21 main", "login TBLCAM0002 127.77.0.22 main"}));
    const char* serials[] = {"TBLCAM0001", "TBLCAM0002"};
    const char* found[] = {"TBL1:127.77.0.21:TBLCAM0001", "TBL1:127.77.0.22:TBLCAM0002"};
    for (int w = 0; w < 2; ++w) {
        SCOPED_TRACE(w);
        ASSERT_NE(run->SlotDevice(w), nullptr) << Dump(w);
        EXPECT_EQ(run->SlotDevice(w)->Serial(), serials[w]);
        EXPECT_TRUE(HasLine(w, found[w])) << Dump(w);
    }
}

// A library without the address change that does not wait: the station runs the waiting one on
// a thread of its own, and the cameras move to their windows' addresses and log in there.
TEST_F(DropInLibrary, AnAddressChangeTakesTheWaitingCallWhenTheLibraryHasNoOther)
{
    if (std::getenv("BM_DROPIN_LIBRARY") == nullptr) {
        EXPECT_TRUE(NetSdkCameraSdk::HasAsyncModify()) << "ours has the asynchronous pair";
        return;
    }
    EXPECT_FALSE(NetSdkCameraSdk::HasAsyncModify());
    app.m_autoModifyIP = 1;
    app.m_autoReboot = 0;
    app.m_audioTest = 0;
    Build(1, 2, "127.0.0.1");
    run->Start();
    ASSERT_TRUE(RunUntil([&] { return run->BoundCount() == 2 && LoggedIn(0) && LoggedIn(1); })) << Dump(0) << Dump(1);
    const std::vector<std::string> changes = TableLines("modify");
    EXPECT_EQ(changes.size(), 2u);
    for (int w = 0; w < 2; ++w) {
        SCOPED_TRACE(w);
        const std::string address = run->AssignedAddress(w);
        EXPECT_TRUE(HasLine(w, "修改IP为" + address)) << Dump(w);
        EXPECT_FALSE(HasLine(w, "修改IP失败！")) << Dump(w);
        ASSERT_NE(run->SlotDevice(w), nullptr);
        EXPECT_EQ(run->WindowIp(w), address);
        // changed on the station's worker, never on the window's thread
        const std::string camera = run->SlotDevice(w)->Serial() + " " + address;
        EXPECT_NE(std::find(changes.begin(), changes.end(), "modify " + camera + " worker"), changes.end());
        const std::vector<std::string> logins = TableLines("login");
        EXPECT_NE(std::find(logins.begin(), logins.end(), "login " + camera + " main"), logins.end());
    }
}
