#pragma once

#include "sdk/IpcRecords.h"

#include <atomic>
#include <string>

class ICameraSdk;
class IVideoPreview;

// One camera bound to a test window for the current run.
class CDevice {
public:
    CDevice(const IpcInfo& record, const std::string& defaultUser, const std::string& defaultPassword);

    // Logs in with the record's own login, or the default one when the record has none.
    // 0 and a new login handle on success; the outcome arrives later as a status event.
    int Login(ICameraSdk& sdk);

    int m_twoChannel = 0;
    int m_windowIndex = -1;
    std::atomic<int> m_player{0}; // read by the stream client's thread
    int m_logined = 0;
    int m_loginHandle = 0;
    std::atomic<int> m_playHandle{0}; // read by the stream client's thread
    IVideoPreview* m_video = nullptr; // whose stream this camera's frames belong to
    IpcInfo m_record{};
    // What binding cut off the P2P ID ("001" of "@001"), so the report can still send it.
    std::string m_isolationId;
    int m_audioOpen = 0;
    std::string m_defaultUser;
    std::string m_defaultPassword;
    std::string m_model;
    int m_streamRequested = 0;
    int m_currentStream = -1;
    int m_currentChannel = 0;

    std::string Serial() const { return m_record.serialNo; }
    std::string P2pId() const { return m_record.p2pId; }
    std::string Ip() const { return m_record.ipAddr; }
};

// Every text field of a record from outside ends inside its field.
void TerminateIpcInfoTexts(IpcInfo& record);

// Cuts the isolation suffix "@001" off a P2P ID of at least 4 characters; true when cut.
bool CutIsolationSuffix(std::string& p2pId);
