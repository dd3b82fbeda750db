/* A second network library with the interface of sdk/TqNetSdk.h, built apart from ours and
   without the optional functions: its search answers from a table, an address change (the
   waiting one) takes the new address, a login succeeds at once, the firmware request is answered
   and everything else is refused. The drop-in test loads it in place of ours by library path. */
#include "sdk/TqNetSdk.h"

#include <pthread.h>
#include <string.h>

#define TQ_EXPORT __attribute__((visibility("default")))

static const struct {
    const char* serial;
    const char* ip;
    const char* firmware;
} kCameras[] = {
    {"TBLCAM0001", "127.77.0.21", "T-1.0.1"},
    {"TBLCAM0002", "127.77.0.22", "T-1.0.2"},
};
enum { kCameraCount = sizeof kCameras / sizeof kCameras[0] };

static TQ_NETSDK_StatusEventCallBack statusCb;
static void* statusUser;
static TQ_NETSDK_AUXResponseCallBack auxCb;
static void* auxUser;
static int searching;
static int logins;

/* Bounded copies by hand: this stand-in keeps to what any C library has. */
static void Append(char* to, size_t size, const char* from)
{
    size_t at = 0;
    while (at < size && to[at] != '\0') {
        ++at;
    }
    for (; at + 1 < size && *from != '\0'; ++at, ++from) {
        to[at] = *from;
    }
    if (at < size) {
        to[at] = '\0';
    }
}

static void Copy(char* to, size_t size, const char* from)
{
    if (size > 0) {
        to[0] = '\0';
        Append(to, size, from);
    }
}

/* The cameras' addresses as changed; the station changes them from a thread of its own. */
static pthread_mutex_t addressLock = PTHREAD_MUTEX_INITIALIZER;
static char addresses[kCameraCount][16];
static int changes;

static void AddressOf(int camera, char* to, size_t size)
{
    pthread_mutex_lock(&addressLock);
    Copy(to, size, addresses[camera][0] != '\0' ? addresses[camera] : kCameras[camera].ip);
    pthread_mutex_unlock(&addressLock);
}

static int CameraOfHandle(int handle)
{
    return handle >= 1 && handle <= kCameraCount ? handle - 1 : -1;
}

/* Not part of the interface: how the test tells which library it runs on. */
TQ_EXPORT int TableNetSdkLogins(void)
{
    return logins;
}
TQ_EXPORT int TableNetSdkChanges(void)
{
    pthread_mutex_lock(&addressLock);
    const int n = changes;
    pthread_mutex_unlock(&addressLock);
    return n;
}

TQ_EXPORT int TQ_NETSDK_IPC_Init(void)
{
    return 0;
}
TQ_EXPORT int TQ_NETSDK_IPC_LoadVendorId(void)
{
    return 0;
}
TQ_EXPORT int TQ_NETSDK_IPC_SetAutoReconnect(int unused, int enable)
{
    (void)unused;
    (void)enable;
    return 0;
}
TQ_EXPORT int TQ_NETSDK_IPC_SetStatusEventCallBack(TQ_NETSDK_StatusEventCallBack callBack, void* user)
{
    statusCb = callBack;
    statusUser = user;
    return 0;
}
TQ_EXPORT int TQ_NETSDK_IPC_SetAUXResponseCallBack(TQ_NETSDK_AUXResponseCallBack callBack, void* user)
{
    auxCb = callBack;
    auxUser = user;
    return 0;
}
TQ_EXPORT int TQ_NETSDK_IPC_StartSearchIPC(int searchNow)
{
    (void)searchNow;
    searching = 1;
    return 0;
}
TQ_EXPORT int TQ_NETSDK_IPC_StopSearchIPC(void)
{
    searching = 0;
    return 0;
}
TQ_EXPORT int TQ_NETSDK_IPC_SendSearchMsg(void)
{
    return searching ? 0 : -1;
}
TQ_EXPORT int TQ_NETSDK_IPC_GetSearchIPCCount(void)
{
    return searching ? kCameraCount : 0;
}
TQ_EXPORT int TQ_NETSDK_IPC_GetIPCInfo(int index, IpcInfo* info)
{
    if (!searching || index < 0 || index >= kCameraCount || info == NULL) {
        return -1;
    }
    const IpcInfo empty = {0};
    *info = empty;
    Copy(info->serialNo, sizeof info->serialNo, kCameras[index].serial);
    Copy(info->deviceType, sizeof info->deviceType, "NVS-IPCAM-TBL1_V1");
    Copy(info->firmwareVersion, sizeof info->firmwareVersion, kCameras[index].firmware);
    AddressOf(index, info->ipAddr, sizeof info->ipAddr);
    Copy(info->netmask, sizeof info->netmask, "255.0.0.0");
    Copy(info->gateway, sizeof info->gateway, "127.0.0.1");
    info->factoryMode = 1;
    return 0;
}
TQ_EXPORT int TQ_NETSDK_IPC_OpenFactory(const IpcInfo* info, const char* user, const char* password)
{
    (void)info;
    (void)user;
    (void)password;
    return -1;
}
TQ_EXPORT int TQ_NETSDK_IPC_ModifyIPC(int index, const IpcInfo* info, const char* user, const char* password)
{
    (void)user;
    (void)password;
    if (index < 0 || index >= kCameraCount || info == NULL || info->ipAddr[0] == '\0') {
        return TQ_MODIFY_REFUSED;
    }
    pthread_mutex_lock(&addressLock);
    Copy(addresses[index], sizeof addresses[index], info->ipAddr);
    ++changes;
    pthread_mutex_unlock(&addressLock);
    return TQ_MODIFY_ACCEPTED;
}
TQ_EXPORT int TQ_NETSDK_IPC_Login(const char* ip, int port, const char* user, const char* password, int reserved)
{
    (void)port;
    (void)user;
    (void)password;
    (void)reserved;
    for (int i = 0; i < kCameraCount; ++i) {
        char address[16];
        AddressOf(i, address, sizeof address);
        if (ip != NULL && strcmp(ip, address) == 0) {
            ++logins;
            if (statusCb != NULL) {
                statusCb(i + 1, TQ_EVENT_LOGGED_IN, "", statusUser);
            }
            return i + 1;
        }
    }
    return -1;
}
TQ_EXPORT int TQ_NETSDK_IPC_Logout(int loginHandle)
{
    return CameraOfHandle(loginHandle) >= 0 ? 0 : -1;
}
TQ_EXPORT int TQ_NETSDK_IPC_LogoutAll(void)
{
    return 0;
}
TQ_EXPORT int TQ_NETSDK_IPC_SystemControl(int loginHandle, int command, int channel, const char* xml)
{
    (void)channel;
    (void)xml;
    const int camera = CameraOfHandle(loginHandle);
    if (camera < 0 || command != TQ_CMD_GET_FIRMWARE_VERSION || auxCb == NULL) {
        return -1;
    }
    char text[128];
    Copy(text, sizeof text, "<RESPONSE_PARAM FileSystemVersion=\"");
    Append(text, sizeof text, kCameras[camera].firmware);
    Append(text, sizeof text, "\" />");
    auxCb(loginHandle, TQ_CMD_GET_FIRMWARE_VERSION, text, auxUser);
    return 0;
}
TQ_EXPORT int TQ_NETSDK_IPC_GetDVRConfig(int loginHandle, int command, int channel, const char* param, int paramLength,
                                         void* reserved)
{
    (void)loginHandle;
    (void)command;
    (void)channel;
    (void)param;
    (void)paramLength;
    (void)reserved;
    return -1;
}
TQ_EXPORT int TQ_NETSDK_IPC_RebootDVR(int loginHandle)
{
    (void)loginHandle;
    return -1;
}
TQ_EXPORT int TQ_NETSDK_IPC_CreateIFrame(int loginHandle, int channel, int stream)
{
    (void)loginHandle;
    (void)channel;
    (void)stream;
    return -1;
}
TQ_EXPORT int TQ_NETSDK_IPC_PTZControl(int loginHandle, int command, int speed1, int speed2)
{
    (void)loginHandle;
    (void)command;
    (void)speed1;
    (void)speed2;
    return -1;
}
TQ_EXPORT int TQ_NETSDK_IPC_PTZPreset(int loginHandle, int operation, int preset)
{
    (void)loginHandle;
    (void)operation;
    (void)preset;
    return -1;
}
TQ_EXPORT int TQ_NETSDK_IPC_Media_getAudioByXml(IpcAudioCfg* config, const char* xml)
{
    (void)config;
    (void)xml;
    return -1;
}
TQ_EXPORT int TQ_NETSDK_IPC_Media_getVideoCaptureByXml(IpcVideoCaptureCfg* config, const char* xml)
{
    (void)config;
    (void)xml;
    return -1;
}
TQ_EXPORT int TQ_NETSDK_IPC_Network_getLANCfgByXml(IpcLanCfg* config, const char* xml)
{
    (void)config;
    (void)xml;
    return -1;
}
TQ_EXPORT int TQ_NETSDK_IPC_Network_getWIFICfgByXml(IpcWifiCfg* config, const char* xml)
{
    (void)config;
    (void)xml;
    return -1;
}
TQ_EXPORT int TQ_NETSDK_IPC_SET_AudioConfig(int loginHandle, const IpcAudioCfg* config)
{
    (void)loginHandle;
    (void)config;
    return -1;
}
TQ_EXPORT int TQ_NETSDK_IPC_SET_VideoCaptureConfig(int loginHandle, const IpcVideoCaptureCfg* config)
{
    (void)loginHandle;
    (void)config;
    return -1;
}
TQ_EXPORT int TQ_NETSDK_IPC_Cleanup(void)
{
    searching = 0;
    return 0;
}
TQ_EXPORT int TQ_NETSDK_IPC_SetSearchTargets(const char* targets)
{
    (void)targets;
    return 0;
}
