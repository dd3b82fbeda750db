#pragma once

#include "app/BenchmateApp.h"
#include "station/CTestRun.h"
#include "station/StationNetwork.h"
#include "tests/support/ManualScheduler.h"
#include "tests/support/station/ScriptedCameraSdk.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

// The test run with everything around it in memory: the manual clock, posted work run by the
// test, scripted prompts, windows and controls that keep what they are told. Sdk is the camera
// library (scripted, or the real one against camsim); video is recorded unless Build is handed
// another preview. The run goes in TearDown, while whatever a derived fixture built on it is
// still there.
template <typename Sdk> class TestRunFixtureOf : public ::testing::Test {
protected:
    void TearDown() override { run.reset(); }

    // A run over rows x cols windows. station: the station's address for the address plan,
    // empty for none.
    void Build(int rows, int cols, const std::string& station = "", IVideoPreview* preview = nullptr)
    {
        windows = std::make_unique<MemoryWindows>(rows * cols);
        run = std::make_unique<CTestRun>(CTestRun::Services{app, sdk, preview != nullptr ? *preview : video, scheduler,
                                                            poster, prompt, *windows, controls});
        run->m_rows = rows;
        run->m_cols = cols;
        run->m_stopSettleMs = 0;
        if (!station.empty()) {
            run->m_station = LookUpStationAddress(station, "test");
        }
        run->Initialise();
    }

    // The camera library's callbacks, as from its delivery thread, and what they posted.
    void Event(int handle, int type, const char* data = "")
    {
        ASSERT_EQ(CTestRun::StatusEventCallBack(handle, type, data, sdk.statusUser), 0);
        poster.Drain();
    }
    void Response(int handle, unsigned code, const char* text)
    {
        ASSERT_EQ(CTestRun::ResponseCallBack(handle, code, text, sdk.responseUser), 0);
        poster.Drain();
    }

    CBenchmateApp app;
    Sdk sdk;
    RecordingVideo video;
    ManualScheduler scheduler;
    QueuePoster poster;
    ScriptedPrompt prompt;
    RecordingControls controls;
    std::unique_ptr<MemoryWindows> windows;
    std::unique_ptr<CTestRun> run;
};
