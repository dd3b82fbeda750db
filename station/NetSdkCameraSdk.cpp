/*
 * Forwards each ICameraSdk call to the camera network library. When BM_HAVE_NETSDK is not defined,
 * every call returns -1. Calls that a maker's library may lack are declared weak and checked for
 * null at run time, and they return -1 when absent. The address change uses the library's
 * asynchronous pair when both functions exist; otherwise a ModifyOnWorker, created on first use,
 * runs the blocking change and answers the result queries. A mutex guards the creation of that
 * worker and each use of it.
 */
#include "station/NetSdkCameraSdk.h"

// Until the camera network library is part of the build, every call reports failure.
#ifdef BM_HAVE_NETSDK
#define SDK(call, ...) call(__VA_ARGS__)
#else
// In this form the arguments are never evaluated, so no call has any effect and each one yields
// -1.
#define SDK(call, ...) (-1)
#endif

int NetSdkCameraSdk::Init()
{
    return SDK(TQ_NETSDK_IPC_Init);
}
int NetSdkCameraSdk::LoadVendorId()
{
    return SDK(TQ_NETSDK_IPC_LoadVendorId);
}
int NetSdkCameraSdk::SetAutoReconnect(int unused, int enable)
{
    return SDK(TQ_NETSDK_IPC_SetAutoReconnect, unused, enable);
}
int NetSdkCameraSdk::SetStatusEventCallBack(TQ_NETSDK_StatusEventCallBack cb, void* user)
{
    return SDK(TQ_NETSDK_IPC_SetStatusEventCallBack, cb, user);
}
int NetSdkCameraSdk::SetAUXResponseCallBack(TQ_NETSDK_AUXResponseCallBack cb, void* user)
{
    return SDK(TQ_NETSDK_IPC_SetAUXResponseCallBack, cb, user);
}
int NetSdkCameraSdk::Cleanup()
{
    return SDK(TQ_NETSDK_IPC_Cleanup);
}
int NetSdkCameraSdk::StartSearchIPC(int searchNow)
{
    return SDK(TQ_NETSDK_IPC_StartSearchIPC, searchNow);
}
int NetSdkCameraSdk::StopSearchIPC()
{
    return SDK(TQ_NETSDK_IPC_StopSearchIPC);
}
int NetSdkCameraSdk::SendSearchMsg()
{
    return SDK(TQ_NETSDK_IPC_SendSearchMsg);
}
int NetSdkCameraSdk::GetSearchIPCCount()
{
    int n = SDK(TQ_NETSDK_IPC_GetSearchIPCCount);
    // A negative count from the library, including the -1 given without it, reads as zero cameras.
    return n < 0 ? 0 : n;
}
int NetSdkCameraSdk::GetIPCInfo(int index, IpcInfo* info)
{
    return SDK(TQ_NETSDK_IPC_GetIPCInfo, index, info);
}
int NetSdkCameraSdk::OpenFactory(const IpcInfo* info, const char* user, const char* password)
{
    return SDK(TQ_NETSDK_IPC_OpenFactory, info, user, password);
}
#ifdef BM_HAVE_NETSDK
// Beyond the interface every maker's library has: used when present, else the waiting change
// runs on a thread of the station's (ModifyOnWorker).
#pragma weak TQ_NETSDK_IPC_ModifyIPCAsync
#pragma weak TQ_NETSDK_IPC_GetModifyIPCResult
#endif

bool NetSdkCameraSdk::HasAsyncModify()
{
#ifdef BM_HAVE_NETSDK
    // A weak symbol is null when the linked library lacks it. Both functions are required, since
    // request numbers from the worker mean nothing to the library's result call, and the reverse.
    return TQ_NETSDK_IPC_ModifyIPCAsync != nullptr && TQ_NETSDK_IPC_GetModifyIPCResult != nullptr;
#else
    return false;
#endif
}

NetSdkCameraSdk::NetSdkCameraSdk() = default;
NetSdkCameraSdk::~NetSdkCameraSdk() = default;

int NetSdkCameraSdk::ModifyIPCAsync(int index, const IpcInfo* info, const char* user, const char* password)
{
    if (HasAsyncModify()) {
        return SDK(TQ_NETSDK_IPC_ModifyIPCAsync, index, info, user, password);
    }
    // The worker copies the record it is given, so a null record is refused here, before it is
    // dereferenced.
    if (info == nullptr) {
        return -1;
    }
    // Holding the lock makes exactly one caller create the worker, even when several threads start
    // changes at once.
    std::lock_guard<std::mutex> lk(workerMutex_);
    if (modifyWorker_ == nullptr) {
        modifyWorker_ = std::make_unique<ModifyOnWorker>(
            [](int i, const IpcInfo& record, const std::string& u, const std::string& p) {
                // Runs on the worker's thread, with the worker's own copies of the record, user
                // and password; the C strings stay valid for the whole blocking call.
                return SDK(TQ_NETSDK_IPC_ModifyIPC, i, &record, u.c_str(), p.c_str());
            });
    }
    // Returns a request number at once; the change runs later on the worker's thread.
    return modifyWorker_->Start(index, *info, user, password);
}
int NetSdkCameraSdk::GetModifyIPCResult(int request)
{
    if (HasAsyncModify()) {
        return SDK(TQ_NETSDK_IPC_GetModifyIPCResult, request);
    }
    std::lock_guard<std::mutex> lk(workerMutex_);
    // Before any change has started there is no worker, so every request reads as unknown.
    return modifyWorker_ != nullptr ? modifyWorker_->Result(request) : TQ_MODIFY_UNKNOWN;
}
int NetSdkCameraSdk::Login(const char* ip, int port, const char* user, const char* password)
{
    return SDK(TQ_NETSDK_IPC_Login, ip, port, user, password, 0);
}
int NetSdkCameraSdk::Logout(int handle)
{
    return SDK(TQ_NETSDK_IPC_Logout, handle);
}
int NetSdkCameraSdk::LogoutAll()
{
    return SDK(TQ_NETSDK_IPC_LogoutAll);
}
int NetSdkCameraSdk::SystemControl(int handle, int command, int channel, const char* xml)
{
    return SDK(TQ_NETSDK_IPC_SystemControl, handle, command, channel, xml);
}
int NetSdkCameraSdk::GetDVRConfig(int handle, int command)
{
    // Only the handle and the command vary; the other arguments are always 0, an empty string, 0
    // and null.
    return SDK(TQ_NETSDK_IPC_GetDVRConfig, handle, command, 0, "", 0, nullptr);
}
int NetSdkCameraSdk::RebootDVR(int handle)
{
    return SDK(TQ_NETSDK_IPC_RebootDVR, handle);
}
int NetSdkCameraSdk::SetAudioConfig(int handle, const IpcAudioCfg* config)
{
    return SDK(TQ_NETSDK_IPC_SET_AudioConfig, handle, config);
}
int NetSdkCameraSdk::SetVideoCaptureConfig(int handle, const IpcVideoCaptureCfg* config)
{
    return SDK(TQ_NETSDK_IPC_SET_VideoCaptureConfig, handle, config);
}
int NetSdkCameraSdk::ParseAudio(IpcAudioCfg* config, const char* xml)
{
    return SDK(TQ_NETSDK_IPC_Media_getAudioByXml, config, xml);
}
int NetSdkCameraSdk::ParseVideoCapture(IpcVideoCaptureCfg* config, const char* xml)
{
    return SDK(TQ_NETSDK_IPC_Media_getVideoCaptureByXml, config, xml);
}
int NetSdkCameraSdk::ParseLan(IpcLanCfg* config, const char* xml)
{
    return SDK(TQ_NETSDK_IPC_Network_getLANCfgByXml, config, xml);
}
int NetSdkCameraSdk::ParseWifi(IpcWifiCfg* config, const char* xml)
{
    return SDK(TQ_NETSDK_IPC_Network_getWIFICfgByXml, config, xml);
}
int NetSdkCameraSdk::CreateIFrame(int handle, int channel, int stream)
{
    return SDK(TQ_NETSDK_IPC_CreateIFrame, handle, channel, stream);
}
int NetSdkCameraSdk::PTZControl(int handle, int command, int speed1, int speed2)
{
    return SDK(TQ_NETSDK_IPC_PTZControl, handle, command, speed1, speed2);
}
int NetSdkCameraSdk::PTZPreset(int handle, int operation, int preset)
{
    return SDK(TQ_NETSDK_IPC_PTZPreset, handle, operation, preset);
}

#ifdef BM_HAVE_NETSDK
// A maker's library may lack these: bound when present, so the station still starts without.
#pragma weak TQ_NETSDK_IPC_SetSearchProtocols
#pragma weak TQ_NETSDK_IPC_SetOnvifSearchLogin
#pragma weak TQ_NETSDK_IPC_SetOnvifDevices
#pragma weak TQ_NETSDK_IPC_SetOnvifTls
#pragma weak TQ_NETSDK_IPC_GetStreamUrl
#define OPTIONAL_SDK(call, ...) (call != nullptr ? call(__VA_ARGS__) : -1)
#else
// As with SDK, nothing is called and every optional call returns -1.
#define OPTIONAL_SDK(call, ...) (-1)
#endif

int NetSdkCameraSdk::SetSearchProtocols(const char* protocols)
{
    return OPTIONAL_SDK(TQ_NETSDK_IPC_SetSearchProtocols, protocols);
}
int NetSdkCameraSdk::SetOnvifSearchLogin(const char* user, const char* password)
{
    return OPTIONAL_SDK(TQ_NETSDK_IPC_SetOnvifSearchLogin, user, password);
}
int NetSdkCameraSdk::SetOnvifDevices(const char* devices)
{
    return OPTIONAL_SDK(TQ_NETSDK_IPC_SetOnvifDevices, devices);
}
int NetSdkCameraSdk::SetOnvifTls(const char* policy, const char* caFile)
{
    return OPTIONAL_SDK(TQ_NETSDK_IPC_SetOnvifTls, policy, caFile);
}
int NetSdkCameraSdk::GetStreamUrl(int handle, int channel, int stream, char* url, int size)
{
    // When the library lacks the call, the result is -1 and url is left untouched.
    return OPTIONAL_SDK(TQ_NETSDK_IPC_GetStreamUrl, handle, channel, stream, url, size);
}
