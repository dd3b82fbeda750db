#pragma once

#include "app/DebugLog.h"
#include "app/NamedLockTable.h"

#include <string>

// The station's process-wide state: folders, the cloud access token, the test switches,
// the debug log and the named locks. One instance, reached through AfxGetBenchmateApp().
class CBenchmateApp {
public:
    CBenchmateApp() = default;
    CBenchmateApp(const CBenchmateApp&) = delete;
    CBenchmateApp& operator=(const CBenchmateApp&) = delete;

    NamedLockTable m_lockTable;

    // Test switches (0 or 1), loaded from and saved to config.xml.
    int m_autoModifyIP = 1;
    int m_autoReboot = 0;
    int m_audioTest = 1;
    int m_hwDecoder = 1;

    std::string m_programFolder; // no trailing "/"
    std::string m_workingFolder; // <documents>/crv
    std::string m_accessToken;   // set by a successful cloud login

    // Fixes both folders and creates the working folder.
    void SetUpFolders();

    int WriteLog(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int WriteLogText(const std::string& text);
    // Starts the writer on <working folder>/debuglog.txt and logs the start banner.
    int StartDebugLog();
    // For a command-line tool that shares the working folder: the same file, every line
    // beginning with "<tool>: ", and no station banner (the file must not read as if the
    // station had started).
    int StartToolLog(const std::string& tool);
    void StopDebugLog();
    CDebugLog& DebugLog() { return m_log; }

private:
    CDebugLog m_log;
};

CBenchmateApp& AfxGetBenchmateApp();

// For code that reports progress through a plain function pointer.
void LogTextSink(const char* text);
