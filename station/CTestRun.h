#pragma once

#include "sdk/TqNetSdk.h"
#include "sdk/TqNetSdkCodes.h"
#include "station/CDevice.h"
#include "station/MessageBlock.h"
#include "station/StationNetwork.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class CBenchmateApp;
class ICameraSdk;
class IPoster;
class IPrompt;
class IRunControls;
class IScheduler;
class ITestWindows;
class IVideoPreview;
class ITestRunRecorder;

// The test run: search, bind, log in, react to the camera library's events and answers, stop.
// Everything runs on the UI thread; the library's callbacks only copy and post.
class CTestRun {
public:
    enum : unsigned { kTimerSearchPoll = 10001, kTimerBroadcast = 20001, kTimerAfterStop = 1002 };

    struct Services {
        CBenchmateApp& app;
        ICameraSdk& sdk;
        IVideoPreview& video;
        IScheduler& scheduler;
        IPoster& poster;
        IPrompt& prompt;
        ITestWindows& windows;
        IRunControls& controls;
    };

    explicit CTestRun(const Services& services);
    ~CTestRun();
    CTestRun(const CTestRun&) = delete;
    CTestRun& operator=(const CTestRun&) = delete;

    // Grid shape, default camera login and count-warning switches (kept in config.xml).
    int m_rows = 2;
    int m_cols = 3;
    int m_windowCount = 6;
    std::string m_defaultUser = TQ_DEFAULT_USER;
    std::string m_defaultPassword = TQ_DEFAULT_PASSWORD;
    int m_warnSearched = 1;
    int m_warnLogined = 1;

    // How long the stop lets the stream threads settle before the players close.
    int m_stopSettleMs = 50;

    // The station's address, fixed when the main window is built; the windows' addresses are
    // on its network (StationNetwork.h).
    StationAddress m_station;
    // Which cameras the search looks for (CameraProtocols.h).
    std::string m_cameraProtocols = "native,onvif";
    // The ONVIF devices that are cameras under test (CameraProtocols.h); none by default.
    std::string m_onvifDevices;

    // Answers of bound cameras, after the serial check, go here (the device checks), with the
    // camera's result (the code's top byte: 0 done, else refused, bad request, unsupported).
    std::function<void(CDevice& device, int window, unsigned command, unsigned result, const std::string& text)>
        onResponse;
    // A window is cleared (its 4G retry ends with it).
    std::function<void(int window)> onClearWindow;
    // Hears of every binding, line and release, for the test records (none when null).
    ITestRunRecorder* m_recorder = nullptr;

    // Sizes the slots to the window count and sets up the camera library and the stream client.
    void Initialise();
    void Start();
    void Stop();
    // At close: timers off, every camera released, the libraries cleaned up. No warnings.
    void Close();

    bool Testing() const { return m_testing != 0; }
    int BoundCount() const { return m_boundCount; }
    size_t LoginedCount();
    int PollWait() const { return m_pollWait; }

    void AppendStatus(int window, const std::string& text);
    void ClearWindow(int window);
    std::string AssignedAddress(int window) const;
    const std::string& WindowSerial(int window) const;
    const std::string& WindowIp(int window) const;

    CDevice* SlotDevice(int window);
    CDevice* FindDeviceByLoginHandle(int handle);
    CDevice* FindDeviceBySerial(const std::string& serial);
    CDevice* FindDeviceByP2PId(const std::string& p2pId);
    // Binds a found camera to a window. A window whose camera is another one is released and
    // takes this camera as a new one; a camera bound in another window is left there.
    void BindCamera(IpcInfo* record, int window);

    // PTZ on the camera of the selected window; -1 when nothing was sent.
    int PtzControl(int selected, int command, int speed1, int speed2);
    int PtzPreset(int selected, int preset);

    // Requests the bound camera's stream; adds the "请求视频流…" line when addLine.
    int RequestStream(CDevice& device, bool addLine);

    // UI-thread handlers of what the callbacks post.
    void OnStatusEvent(int loginHandle, const MessageBlock& block);
    void OnResponse(int loginHandle, const MessageBlock& block);

    // The callbacks registered with the camera library (context: the run).
    static int StatusEventCallBack(int loginHandle, int eventType, const char* data, void* context);
    static int ResponseCallBack(int loginHandle, unsigned int code, const char* text, void* context);

    // "<REQUEST_PARAM tv_sec=... tv_usec=.../>\n" for a time in microseconds since 1970.
    static std::string TimeSettingText(int64_t microsecondsSince1970);

private:
    struct WindowState {
        std::string ip;
        std::string serial;
    };

    // An address change asked of the camera library whose result is not in yet. Its window is
    // kept for the camera meanwhile.
    struct PendingChange {
        int request = 0;
        int window = -1;
        IpcInfo record{};         // with the new address: bound when the camera accepts
        std::string windowSerial; // the camera the window held when asked ("" when free)
        IpcInfo before{};         // as the search listed it
    };

    // One reading of the library's search list.
    struct SearchList {
        std::vector<IpcInfo> records;
        std::vector<bool> read;        // GetIPCInfo filled the record
        std::set<std::string> serials; // every camera in the list
        bool complete = true;          // every record could be read
    };

    void PostBlock(int loginHandle, std::shared_ptr<MessageBlock> block,
                   void (CTestRun::*handler)(int, const MessageBlock&));
    int WithLoggedInCamera(int selected, const std::function<int(int loginHandle)>& call);
    void OnSearchBroadcast();
    void OnSearchPoll();
    void AfterStop();
    bool ReadSearchRecord(int index, IpcInfo& record);
    bool PrepareSearchRecord(IpcInfo& record);
    SearchList ReadSearchList(int count);
    void PlaceCamera(IpcInfo& record, int window, const SearchList& list);
    void ReleaseCamera(int window);
    void AssignAddresses(int count);
    // Decides the address changes whose result is in (under kMapLock).
    void CollectAddressChanges();
    void CollectAddressChange(const std::string& serial);
    // The window's camera is gone: its checks end and its picture goes, its lines stay.
    void EndWindow(int window);
    // The change of the camera (as the search listed it) to the window failed.
    void AddressChangeFailed(int window, const IpcInfo& before);
    // Whether a camera other than serial is being moved to the window's address.
    bool WindowAwaitsOther(int window, const std::string& serial) const;
    void OnLoggedIn(CDevice& device);
    void DestroyAllDevices(bool announce);
    bool ValidWindow(int window) const { return window >= 0 && window < m_windowCount; }

    Services s_;
    int m_testing = 0;
    bool m_closed = false;
    int m_pollWait = 0;
    int m_boundCount = 0;
    std::vector<std::unique_ptr<CDevice>> m_slots;
    std::vector<WindowState> m_windowState;
    std::map<std::string, std::string> m_logined;
    std::map<std::string, PendingChange> m_pendingChanges; // by serial number, one per camera
    std::set<std::string> m_untouchedSaid;                 // devices the library leaves alone, said once a run
    std::set<std::string> m_failedChanges;                 // serials whose last change failed
    std::map<std::string, int> m_changeFailures;           // failed changes in a row, by serial
    std::shared_ptr<bool> m_alive;
};
