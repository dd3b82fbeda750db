/*
 * Implements the process-wide application object: folder setup, and logging calls forwarded to its
 * CDebugLog member. SetUpFolders must run before StartDebugLog or StartToolLog, because both hand
 * m_workingFolder to the log writer. LogTextSink lets code that holds only a plain function
 * pointer write into the same log.
 */
#include "app/BenchmateApp.h"

#include "app/Folders.h"

#include <cstdarg>

void CBenchmateApp::SetUpFolders()
{
    std::string program = GetProgramFolder();
    // Drops one trailing slash but keeps a lone "/", because the size must exceed 1.
    if (program.size() > 1 && program.back() == '/') {
        program.pop_back();
    }
    m_programFolder = program;
    m_workingFolder = WorkingFolderOf(GetSharedDocumentsFolder());
    CreateFolderPath(m_workingFolder);
}

int CBenchmateApp::WriteLog(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    m_log.WriteLogV(format, args);
    va_end(args);
    return 0;
}

int CBenchmateApp::WriteLogText(const std::string& text)
{
    return m_log.WriteLogText(text);
}

int CBenchmateApp::StartDebugLog()
{
    m_log.Start(m_workingFolder);
    m_log.WriteLog("...Corvanta测试软件启动...");
    return 0;
}

int CBenchmateApp::StartToolLog(const std::string& tool)
{
    // The tag is set before the writer starts, so the first line already carries it.
    m_log.SetTag(tool);
    m_log.Start(m_workingFolder);
    return 0;
}

void CBenchmateApp::StopDebugLog()
{
    m_log.Stop();
}

CBenchmateApp& AfxGetBenchmateApp()
{
    // The function-local static is built on first use, and C++11 makes that construction
    // thread-safe.
    static CBenchmateApp app;
    return app;
}

void LogTextSink(const char* text)
{
    // A null text is ignored rather than forwarded.
    if (text != nullptr) {
        AfxGetBenchmateApp().WriteLogText(text);
    }
}
