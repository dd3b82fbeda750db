#include "tests/idservice/ServiceFixture.h"

#include "app/BenchmateApp.h"

#include <cstdlib>
#include <filesystem>

void ServiceFixture::SetUp()
{
    dir_ = std::make_unique<TempDir>();
    setenv("BENCHMATE_DOCUMENTS", dir_->Path().c_str(), 1);
    CBenchmateApp& app = AfxGetBenchmateApp();
    app.m_workingFolder = dir_->Path() + "/crv";
    std::filesystem::create_directories(app.m_workingFolder + "/db");
    app.StartDebugLog();
}

void ServiceFixture::TearDown()
{
    poster_.Drain();
    AfxGetBenchmateApp().StopDebugLog();
    unsetenv("BENCHMATE_DOCUMENTS");
    dir_.reset();
}

std::vector<TestCamera::Datagram> ServiceFixture::Exchange(CIdApplyService& service, TestCamera& camera,
                                                           const std::vector<std::string>& requests, size_t expect,
                                                           int timeoutMs)
{
    for (const std::string& r : requests) {
        camera.Send(service.Port(), r);
    }
    auto got = camera.Receive(expect, timeoutMs, [this] { poster_.Drain(); });
    // Anything else already on its way shows up too.
    auto more = camera.Receive(1, 30, [this] { poster_.Drain(); });
    got.insert(got.end(), more.begin(), more.end());
    return got;
}

std::string ServiceFixture::DebugLogText()
{
    CBenchmateApp& app = AfxGetBenchmateApp();
    app.StopDebugLog();
    std::string text = ReadFileBytes(app.m_workingFolder + "/debuglog.txt");
    app.StartDebugLog();
    return text;
}
