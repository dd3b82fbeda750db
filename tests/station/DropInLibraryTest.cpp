// The station's test run on whichever network library the loader finds. Run once as built (our
// library, from the build's lib/) and once with a second implementation of the same interface
// first on LD_LIBRARY_PATH (BM_DROPIN_LIBRARY names its file): the same program, not rebuilt.
#include "app/TextCodec.h"
#include "station/CDevice.h"
#include "station/NetSdkCameraSdk.h"
#include "tests/support/station/TestRunFixture.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

std::string LibraryOf(void* symbol)
{
    Dl_info info{};
    if (dladdr(symbol, &info) == 0 || info.dli_fname == nullptr) {
        return "";
    }
    char* real = realpath(info.dli_fname, nullptr);
    std::string path = real != nullptr ? real : info.dli_fname;
    std::free(real);
    return path;
}

std::string RealPath(const char* path)
{
    char* real = realpath(path, nullptr);
    std::string out = real != nullptr ? real : "";
    std::free(real);
    return out;
}

class DropInLibrary : public TestRunFixtureOf<NetSdkCameraSdk> {
protected:
    void TearDown() override
    {
        if (run) {
            run->Close();
        }
        TestRunFixtureOf::TearDown();
    }

    bool HasLine(int window, const std::string& text) const { return windows->HasLine(window, text); }

    std::string Dump(int window) const
    {
        std::string out;
        for (const std::string& l : windows->Texts(window)) {
            out += GbkToUtf8(l) + "\n";
        }
        return out;
    }
};

} // namespace

TEST_F(DropInLibrary, TheStationRunsOnTheLibraryItsPathFinds)
{
    const std::string loaded = LibraryOf(reinterpret_cast<void*>(&TQ_NETSDK_IPC_Init));
    auto* logins = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "TableNetSdkLogins"));
    const char* dropIn = std::getenv("BM_DROPIN_LIBRARY");
    if (dropIn == nullptr) {
        EXPECT_EQ(loaded, RealPath(BM_OUR_NETSDK));
        EXPECT_EQ(logins, nullptr);
        return;
    }
    ASSERT_EQ(loaded, RealPath(dropIn));
    ASSERT_NE(logins, nullptr);

    app.m_autoModifyIP = 0;
    app.m_autoReboot = 0;
    app.m_audioTest = 0;
    Build(1, 2);
    run->Start();
    for (int i = 0; i < 20 && run->BoundCount() < 2; ++i) {
        scheduler.Advance(1000);
        poster.Drain();
    }
    ASSERT_EQ(run->BoundCount(), 2);
    EXPECT_EQ(logins(), 2);
    const char* serials[] = {"TBLCAM0001", "TBLCAM0002"};
    const char* found[] = {"TBL1:127.77.0.21:TBLCAM0001", "TBL1:127.77.0.22:TBLCAM0002"};
    for (int w = 0; w < 2; ++w) {
        SCOPED_TRACE(w);
        ASSERT_NE(run->SlotDevice(w), nullptr) << Dump(w);
        EXPECT_EQ(run->SlotDevice(w)->Serial(), serials[w]);
        EXPECT_TRUE(HasLine(w, found[w])) << Dump(w);
        EXPECT_TRUE(HasLine(w, "设备登录成功")) << Dump(w);
    }
}

// A library without the address change that does not wait: the station runs the waiting one on
// a thread of its own, and the cameras move to their windows' addresses and log in there.
TEST_F(DropInLibrary, AnAddressChangeTakesTheWaitingCallWhenTheLibraryHasNoOther)
{
    auto* changes = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "TableNetSdkChanges"));
    if (std::getenv("BM_DROPIN_LIBRARY") == nullptr) {
        EXPECT_TRUE(NetSdkCameraSdk::HasAsyncModify()) << "ours has the asynchronous pair";
        return;
    }
    ASSERT_NE(changes, nullptr);
    EXPECT_FALSE(NetSdkCameraSdk::HasAsyncModify());
    app.m_autoModifyIP = 1;
    app.m_autoReboot = 0;
    app.m_audioTest = 0;
    Build(1, 2, "127.0.0.1");
    run->Start();
    for (int i = 0; i < 200 && run->BoundCount() < 2; ++i) {
        scheduler.Advance(1000);
        poster.Drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(10)); // the worker's turn
    }
    ASSERT_EQ(run->BoundCount(), 2) << Dump(0) << Dump(1);
    EXPECT_EQ(changes(), 2);
    for (int w = 0; w < 2; ++w) {
        SCOPED_TRACE(w);
        const std::string address = run->AssignedAddress(w);
        EXPECT_TRUE(HasLine(w, "修改IP为" + address)) << Dump(w);
        EXPECT_FALSE(HasLine(w, "修改IP失败！")) << Dump(w);
        EXPECT_TRUE(HasLine(w, "设备登录成功")) << Dump(w);
        ASSERT_NE(run->SlotDevice(w), nullptr);
        EXPECT_EQ(run->WindowIp(w), address);
    }
}
