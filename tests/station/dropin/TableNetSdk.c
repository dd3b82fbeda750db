/* A second network library with exactly the required functions of sdk/TqNetSdk.h
   (sdk/required-functions.txt), built apart from ours: its search answers from a table, an
   address change (the waiting one) takes the new address, a login succeeds, the firmware
   request is answered and everything else is refused. Status events and answers come from a
   thread of its own, as a maker's library sends them. The drop-in tests load it in place of ours
   by library path and see it only through its interface and two environment variables:
     BM_TABLE_NETSDK_LOG          a file that gets one line per address change and login
                                  ("modify SERIAL IP worker|main", "login SERIAL IP worker|main",
                                  the thread that called), read at TQ_NETSDK_IPC_Init
     BM_TABLE_NETSDK_STREAM_PORT  the cameras' RTSP port in the search records (default 554) */
#include "sdk/TqNetSdk.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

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

/* Everything below is shared between the caller's threads (the station changes addresses on a
   worker) and the delivery thread. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static char addresses[kCameraCount][16];
static int searching;
static char logPath[512];
static int streamPort = 554;

/* ---- delivery of status events and answers, on the library's own thread ---- */

typedef struct {
    int handle;
    int isAnswer;
    int event;
    unsigned code;
    char text[128];
} Delivery;

enum { kQueueSize = 64 };
static pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
static Delivery queue[kQueueSize];
static int queueHead;
static int queued;
static int delivering; /* the thread runs */
static int stopping;
static pthread_t deliverer;
static TQ_NETSDK_StatusEventCallBack statusCb;
static void* statusUser;
static TQ_NETSDK_AUXResponseCallBack auxCb;
static void* auxUser;

static void* Deliver(void* unused)
{
    (void)unused;
    pthread_mutex_lock(&lock);
    for (;;) {
        while (queued == 0 && !stopping) {
            pthread_cond_wait(&wake, &lock);
        }
        if (stopping) {
            break;
        }
        const Delivery d = queue[queueHead];
        queueHead = (queueHead + 1) % kQueueSize;
        --queued;
        const TQ_NETSDK_StatusEventCallBack status = statusCb;
        void* const sUser = statusUser;
        const TQ_NETSDK_AUXResponseCallBack answer = auxCb;
        void* const aUser = auxUser;
        pthread_mutex_unlock(&lock); /* the station's callback may call back into the library */
        if (d.isAnswer && answer != NULL) {
            answer(d.handle, d.code, d.text, aUser);
        } else if (!d.isAnswer && status != NULL) {
            status(d.handle, d.event, d.text, sUser);
        }
        pthread_mutex_lock(&lock);
    }
    pthread_mutex_unlock(&lock);
    return NULL;
}

/* Called with the lock held. */
static int Queue(const Delivery* d)
{
    if (!delivering || queued == kQueueSize) {
        return -1;
    }
    queue[(queueHead + queued) % kQueueSize] = *d;
    ++queued;
    pthread_cond_signal(&wake);
    return 0;
}

/* ---- the test's view: one line per change and login ---- */

static const char* CallingThread(void)
{
    return syscall(SYS_gettid) == getpid() ? "main" : "worker";
}

/* Called with the lock held. */
static void Note(const char* what, int camera, const char* ip)
{
    if (logPath[0] == '\0') {
        return;
    }
    char line[128];
    Copy(line, sizeof line, what);
    Append(line, sizeof line, " ");
    Append(line, sizeof line, kCameras[camera].serial);
    Append(line, sizeof line, " ");
    Append(line, sizeof line, ip);
    Append(line, sizeof line, " ");
    Append(line, sizeof line, CallingThread());
    Append(line, sizeof line, "\n");
    FILE* f = fopen(logPath, "a");
    if (f != NULL) {
        (void)fputs(line, f);
        (void)fclose(f);
    }
}

/* Called with the lock held. */
static const char* AddressOf(int camera)
{
    return addresses[camera][0] != '\0' ? addresses[camera] : kCameras[camera].ip;
}

static int CameraOfHandle(int handle)
{
    return handle >= 1 && handle <= kCameraCount ? handle - 1 : -1;
}

TQ_EXPORT int TQ_NETSDK_IPC_Init(void)
{
    pthread_mutex_lock(&lock);
    const char* path = getenv("BM_TABLE_NETSDK_LOG");
    Copy(logPath, sizeof logPath, path != NULL ? path : "");
    const char* port = getenv("BM_TABLE_NETSDK_STREAM_PORT");
    streamPort = port != NULL ? (int)strtol(port, NULL, 10) : 554;
    int result = 0;
    if (!delivering) {
        stopping = 0;
        queued = 0;
        delivering = pthread_create(&deliverer, NULL, Deliver, NULL) == 0;
        result = delivering ? 0 : -1;
    }
    pthread_mutex_unlock(&lock);
    return result;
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
    pthread_mutex_lock(&lock);
    statusCb = callBack;
    statusUser = user;
    pthread_mutex_unlock(&lock);
    return 0;
}
TQ_EXPORT int TQ_NETSDK_IPC_SetAUXResponseCallBack(TQ_NETSDK_AUXResponseCallBack callBack, void* user)
{
    pthread_mutex_lock(&lock);
    auxCb = callBack;
    auxUser = user;
    pthread_mutex_unlock(&lock);
    return 0;
}
/* Ends the delivery thread: no callback runs after it returns. */
TQ_EXPORT int TQ_NETSDK_IPC_Cleanup(void)
{
    pthread_mutex_lock(&lock);
    searching = 0;
    const int wasDelivering = delivering;
    stopping = 1;
    delivering = 0;
    pthread_cond_signal(&wake);
    pthread_mutex_unlock(&lock);
    if (wasDelivering) {
        pthread_join(deliverer, NULL);
    }
    return 0;
}
TQ_EXPORT int TQ_NETSDK_IPC_StartSearchIPC(int searchNow)
{
    (void)searchNow;
    pthread_mutex_lock(&lock);
    searching = 1;
    pthread_mutex_unlock(&lock);
    return 0;
}
TQ_EXPORT int TQ_NETSDK_IPC_StopSearchIPC(void)
{
    pthread_mutex_lock(&lock);
    searching = 0;
    pthread_mutex_unlock(&lock);
    return 0;
}
TQ_EXPORT int TQ_NETSDK_IPC_SendSearchMsg(void)
{
    pthread_mutex_lock(&lock);
    const int result = searching ? 0 : -1;
    pthread_mutex_unlock(&lock);
    return result;
}
TQ_EXPORT int TQ_NETSDK_IPC_GetSearchIPCCount(void)
{
    pthread_mutex_lock(&lock);
    const int result = searching ? kCameraCount : 0;
    pthread_mutex_unlock(&lock);
    return result;
}
TQ_EXPORT int TQ_NETSDK_IPC_GetIPCInfo(int index, IpcInfo* info)
{
    if (index < 0 || index >= kCameraCount || info == NULL) {
        return -1;
    }
    pthread_mutex_lock(&lock);
    if (!searching) {
        pthread_mutex_unlock(&lock);
        return -1;
    }
    const IpcInfo empty = {0};
    *info = empty;
    Copy(info->serialNo, sizeof info->serialNo, kCameras[index].serial);
    Copy(info->deviceType, sizeof info->deviceType, "NVS-IPCAM-TBL1_V1");
    Copy(info->firmwareVersion, sizeof info->firmwareVersion, kCameras[index].firmware);
    Copy(info->ipAddr, sizeof info->ipAddr, AddressOf(index));
    Copy(info->netmask, sizeof info->netmask, "255.0.0.0");
    Copy(info->gateway, sizeof info->gateway, "127.0.0.1");
    info->streamPort = streamPort;
    info->factoryMode = 1;
    pthread_mutex_unlock(&lock);
    return 0;
}
TQ_EXPORT int TQ_NETSDK_IPC_OpenFactory(const IpcInfo* info, const char* user, const char* password)
{
    (void)info;
    (void)user;
    (void)password;
    return -1;
}
/* The waiting change: the station runs it on a worker of its own, never on its window's thread. */
TQ_EXPORT int TQ_NETSDK_IPC_ModifyIPC(int index, const IpcInfo* info, const char* user, const char* password)
{
    (void)user;
    (void)password;
    if (index < 0 || index >= kCameraCount || info == NULL || info->ipAddr[0] == '\0' ||
        memchr(info->ipAddr, '\0', sizeof addresses[index]) == NULL) {
        return TQ_MODIFY_REFUSED;
    }
    pthread_mutex_lock(&lock);
    Copy(addresses[index], sizeof addresses[index], info->ipAddr);
    Note("modify", index, info->ipAddr);
    pthread_mutex_unlock(&lock);
    return TQ_MODIFY_ACCEPTED;
}
/* A handle at once; the login's success follows as an event from the delivery thread. */
TQ_EXPORT int TQ_NETSDK_IPC_Login(const char* ip, int port, const char* user, const char* password, int reserved)
{
    (void)port;
    (void)user;
    (void)password;
    (void)reserved;
    if (ip == NULL) {
        return -1;
    }
    pthread_mutex_lock(&lock);
    for (int i = 0; i < kCameraCount; ++i) {
        if (strcmp(ip, AddressOf(i)) == 0) {
            Note("login", i, ip);
            const Delivery loggedIn = {i + 1, 0, TQ_EVENT_LOGGED_IN, 0, ""};
            const int result = Queue(&loggedIn) == 0 ? i + 1 : -1;
            pthread_mutex_unlock(&lock);
            return result;
        }
    }
    pthread_mutex_unlock(&lock);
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
    if (camera < 0 || command != TQ_CMD_GET_FIRMWARE_VERSION) {
        return -1;
    }
    Delivery answer = {loginHandle, 1, 0, TQ_CMD_GET_FIRMWARE_VERSION, ""};
    Copy(answer.text, sizeof answer.text, "<RESPONSE_PARAM FileSystemVersion=\"");
    Append(answer.text, sizeof answer.text, kCameras[camera].firmware);
    Append(answer.text, sizeof answer.text, "\" />");
    pthread_mutex_lock(&lock);
    const int result = Queue(&answer);
    pthread_mutex_unlock(&lock);
    return result;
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
