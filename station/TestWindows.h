#pragma once

#include <string>

// The grid of test windows as the test run sees it. Lines are the station's GBK text.
class ITestWindows {
public:
    virtual ~ITestWindows() = default;
    virtual bool HasWindow(int index) const = 0;
    // Adds the line at the top of the window's status list.
    virtual void InsertStatusLine(int index, const std::string& line) = 0;
    // Blanks the picture and empties the status list.
    virtual void ClearWindow(int index) = 0;
    virtual void ResetAllWindows() = 0;
    // Blanks the picture only: a stopped test's lines and verdict stay until the next start.
    virtual void BlankVideo(int /*index*/) {}
    // The window's video player, 0 when it has none.
    virtual int PlayerHandle(int index) const = 0;
    // The test's verdict at a glance: pass true a green frame, false a red one, with the line
    // ("合格", "不合格：…"); an empty line takes both away (also cleared with the window).
    virtual void ShowVerdict(int /*index*/, bool /*pass*/, const std::string& /*line*/) {}
};

// The operator's controls as the run switches them.
class IRunControls {
public:
    virtual ~IRunControls() = default;
    // running: start and the check boxes off, stop on. Stopped: stop off at once.
    virtual void SetRunning(bool running) = 0;
    // After the stop: start and the check boxes on again.
    virtual void EnableStart() = 0;
};
