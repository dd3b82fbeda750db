#pragma once

#include "sdk/TqNetSdk.h"

// The camera network library as the test run uses it. The station binds it to the real
// library (NetSdkCameraSdk); the run's tests bind a scripted one.
class ICameraSdk {
public:
    virtual ~ICameraSdk() = default;

    virtual int Init() = 0;
    virtual int LoadVendorId() = 0;
    virtual int SetAutoReconnect(int unused, int enable) = 0;
    virtual int SetStatusEventCallBack(TQ_NETSDK_StatusEventCallBack cb, void* user) = 0;
    virtual int SetAUXResponseCallBack(TQ_NETSDK_AUXResponseCallBack cb, void* user) = 0;
    virtual int Cleanup() = 0;

    virtual int StartSearchIPC(int searchNow) = 0;
    virtual int StopSearchIPC() = 0;
    virtual int SendSearchMsg() = 0;
    virtual int GetSearchIPCCount() = 0;
    virtual int GetIPCInfo(int index, IpcInfo* info) = 0;
    virtual int OpenFactory(const IpcInfo* info, const char* user, const char* password) = 0;
    // The address change never waits on the caller's thread: a request number (> 0) or -1 at
    // once, the result later from GetModifyIPCResult (TQ_MODIFY_WAITING until it is in).
    virtual int ModifyIPCAsync(int index, const IpcInfo* info, const char* user, const char* password) = 0;
    virtual int GetModifyIPCResult(int request) = 0;

    virtual int Login(const char* ip, int port, const char* user, const char* password) = 0;
    virtual int Logout(int handle) = 0;
    virtual int LogoutAll() = 0;

    virtual int SystemControl(int handle, int command, int channel, const char* xml) = 0;
    virtual int GetDVRConfig(int handle, int command) = 0;
    virtual int RebootDVR(int handle) = 0;
    virtual int CreateIFrame(int handle, int channel, int stream) = 0;
    virtual int PTZControl(int handle, int command, int speed1, int speed2) = 0;
    virtual int PTZPreset(int handle, int operation, int preset) = 0;

    virtual int SetAudioConfig(int handle, const IpcAudioCfg* config) = 0;
    virtual int SetVideoCaptureConfig(int handle, const IpcVideoCaptureCfg* config) = 0;
    virtual int ParseAudio(IpcAudioCfg* config, const char* xml) = 0;
    virtual int ParseVideoCapture(IpcVideoCaptureCfg* config, const char* xml) = 0;
    virtual int ParseLan(IpcLanCfg* config, const char* xml) = 0;
    virtual int ParseWifi(IpcWifiCfg* config, const char* xml) = 0;

    // Not in every camera library (a maker's may lack them): -1 then, and the station goes on
    // with native cameras and streams built from the address.
    virtual int SetSearchProtocols(const char* /*protocols*/) { return -1; }
    virtual int SetOnvifSearchLogin(const char* /*user*/, const char* /*password*/) { return -1; }
    virtual int SetOnvifDevices(const char* /*devices*/) { return -1; }
    virtual int SetOnvifTls(const char* /*policy*/, const char* /*caFile*/) { return -1; }
    virtual int GetStreamUrl(int /*handle*/, int /*channel*/, int /*stream*/, char* /*url*/, int /*size*/)
    {
        return -1;
    }
};
