/*
 * Declares the network-library implementation of ICameraSdk. It owns a worker thread that runs
 * blocking address changes when the library has no asynchronous pair. HasAsyncModify is static
 * because it depends only on which library functions were linked. The worker and the mutex
 * guarding it are the object's only state.
 */
#pragma once

#include "station/CameraSdk.h"
#include "station/ModifyOnWorker.h"

#include <memory>
#include <mutex>

// ICameraSdk on the camera network library itself.
class NetSdkCameraSdk : public ICameraSdk {
public:
    NetSdkCameraSdk();
    // Destroying the object destroys the worker, which drops queued changes and waits for a change
    // that is still running.
    ~NetSdkCameraSdk() override;
    // Copying is deleted, because the mutex and the uniquely owned worker cannot be copied.
    NetSdkCameraSdk(const NetSdkCameraSdk&) = delete;
    NetSdkCameraSdk& operator=(const NetSdkCameraSdk&) = delete;

    // The library has the address change without a wait (TQ_NETSDK_IPC_ModifyIPCAsync and
    // TQ_NETSDK_IPC_GetModifyIPCResult); without it the waiting one runs on a worker.
    static bool HasAsyncModify();

    int Init() override;
    int LoadVendorId() override;
    int SetAutoReconnect(int unused, int enable) override;
    int SetStatusEventCallBack(TQ_NETSDK_StatusEventCallBack cb, void* user) override;
    int SetAUXResponseCallBack(TQ_NETSDK_AUXResponseCallBack cb, void* user) override;
    int Cleanup() override;
    int StartSearchIPC(int searchNow) override;
    int StopSearchIPC() override;
    int SendSearchMsg() override;
    int GetSearchIPCCount() override;
    int GetIPCInfo(int index, IpcInfo* info) override;
    int OpenFactory(const IpcInfo* info, const char* user, const char* password) override;
    // Returns a request number from the library or from the worker; read it with
    // GetModifyIPCResult on the same object.
    int ModifyIPCAsync(int index, const IpcInfo* info, const char* user, const char* password) override;
    // Hands out a finished result once, TQ_MODIFY_WAITING until then, or TQ_MODIFY_UNKNOWN for a
    // number this object does not know.
    int GetModifyIPCResult(int request) override;
    int Login(const char* ip, int port, const char* user, const char* password) override;
    int Logout(int handle) override;
    int LogoutAll() override;
    int SystemControl(int handle, int command, int channel, const char* xml) override;
    int GetDVRConfig(int handle, int command) override;
    int RebootDVR(int handle) override;
    int CreateIFrame(int handle, int channel, int stream) override;
    int PTZControl(int handle, int command, int speed1, int speed2) override;
    int PTZPreset(int handle, int operation, int preset) override;
    int SetAudioConfig(int handle, const IpcAudioCfg* config) override;
    int SetVideoCaptureConfig(int handle, const IpcVideoCaptureCfg* config) override;
    int ParseAudio(IpcAudioCfg* config, const char* xml) override;
    int ParseVideoCapture(IpcVideoCaptureCfg* config, const char* xml) override;
    int ParseLan(IpcLanCfg* config, const char* xml) override;
    int ParseWifi(IpcWifiCfg* config, const char* xml) override;
    // These search and ONVIF calls return -1 when the linked library lacks them.
    int SetSearchProtocols(const char* protocols) override;
    int SetOnvifSearchLogin(const char* user, const char* password) override;
    int SetOnvifDevices(const char* devices) override;
    int SetOnvifTls(const char* policy, const char* caFile) override;
    int GetStreamUrl(int handle, int channel, int stream, char* url, int size) override;

private:
    // Guards the creation of modifyWorker_ and every call made through it.
    std::mutex workerMutex_;
    std::unique_ptr<ModifyOnWorker> modifyWorker_; // made at the first change that needs it
};
