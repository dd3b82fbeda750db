#pragma once

// TqNetSdkDll: finds cameras, logs in and carries control and configuration messages.
// Integer results: 0 (or a positive handle or count) for success, negative for failure.

#include "sdk/IpcRecords.h"
#include "sdk/TqNetSdkCodes.h"

TQ_EXTERN_C_BEGIN

// Status events of a login handle (handle 0: of the library itself).
enum {
    TQ_EVENT_CONNECTION_LOST = 2,
    TQ_EVENT_LOGGED_IN = 4,
    TQ_EVENT_LOGIN_FAILED = 5,
    TQ_EVENT_IGNORED = 51,
    // Login handle 0: an address change of TQ_NETSDK_IPC_ModifyIPCAsync has its result; data is
    // "<MODIFY Request=\"7\" Serial=\"...\" Ip=\"...\" Result=\"0\" />" (Result as below).
    TQ_EVENT_MODIFY_DONE = 60,
};

// Results of an address change (TQ_NETSDK_IPC_ModifyIPC, TQ_NETSDK_IPC_GetModifyIPCResult).
enum {
    TQ_MODIFY_WAITING = 1, // no answer yet, still within the change's time
    TQ_MODIFY_ACCEPTED = 0,
    TQ_MODIFY_REFUSED = -1, // refused by the camera, or not sent at all
    TQ_MODIFY_NO_ANSWER = -2,
    TQ_MODIFY_UNKNOWN = -3, // no such request, or its result was read already
};

// Runs on a thread of the library; data is valid only during the call. For events 23, 24, 25
// and 30 data holds at least 168, 536, 276 and 1360 bytes (TqRawEventSize), for every other
// event a zero-terminated text.
typedef int (*TQ_NETSDK_StatusEventCallBack)(int loginHandle, int eventType, const char* data, void* user);

// Runs on a thread of the library. The code's low 24 bits are the command number answered,
// its high 8 bits the camera's result (0 = done). text is zero-terminated.
typedef int (*TQ_NETSDK_AUXResponseCallBack)(int loginHandle, unsigned int code, const char* text, void* user);

int TQ_NETSDK_IPC_Init(void);
int TQ_NETSDK_IPC_LoadVendorId(void);
int TQ_NETSDK_IPC_SetAutoReconnect(int unused, int enable);
int TQ_NETSDK_IPC_SetStatusEventCallBack(TQ_NETSDK_StatusEventCallBack callBack, void* user);
int TQ_NETSDK_IPC_SetAUXResponseCallBack(TQ_NETSDK_AUXResponseCallBack callBack, void* user);

int TQ_NETSDK_IPC_StartSearchIPC(int searchNow);
int TQ_NETSDK_IPC_StopSearchIPC(void);
int TQ_NETSDK_IPC_SendSearchMsg(void);
int TQ_NETSDK_IPC_GetSearchIPCCount(void);
int TQ_NETSDK_IPC_GetIPCInfo(int index, IpcInfo* info);
int TQ_NETSDK_IPC_OpenFactory(const IpcInfo* info, const char* user, const char* password);
// Waits for the camera's answer (at most 1.5 s).
int TQ_NETSDK_IPC_ModifyIPC(int index, const IpcInfo* info, const char* user, const char* password);
// The same change without the wait: returns a request number (> 0) at once, or -1 when nothing
// could be sent (the camera is not listed, a bad address, the search stopped). The result comes
// later as event TQ_EVENT_MODIFY_DONE and from TQ_NETSDK_IPC_GetModifyIPCResult.
int TQ_NETSDK_IPC_ModifyIPCAsync(int index, const IpcInfo* info, const char* user, const char* password);
// TQ_MODIFY_WAITING, or the result TQ_NETSDK_IPC_ModifyIPC would have returned. A final result
// is handed out once; the library keeps at most 1024 results nobody has read.
int TQ_NETSDK_IPC_GetModifyIPCResult(int request);

int TQ_NETSDK_IPC_Login(const char* ip, int port, const char* user, const char* password, int reserved);
int TQ_NETSDK_IPC_Logout(int loginHandle);
int TQ_NETSDK_IPC_LogoutAll(void);

int TQ_NETSDK_IPC_SystemControl(int loginHandle, int command, int channel, const char* xml);
int TQ_NETSDK_IPC_GetDVRConfig(int loginHandle, int command, int channel, const char* param, int paramLength,
                               void* reserved);
int TQ_NETSDK_IPC_RebootDVR(int loginHandle);
int TQ_NETSDK_IPC_CreateIFrame(int loginHandle, int channel, int stream);
int TQ_NETSDK_IPC_PTZControl(int loginHandle, int command, int speed1, int speed2);
int TQ_NETSDK_IPC_PTZPreset(int loginHandle, int operation, int preset);

int TQ_NETSDK_IPC_Media_getAudioByXml(IpcAudioCfg* config, const char* xml);
int TQ_NETSDK_IPC_Media_getVideoCaptureByXml(IpcVideoCaptureCfg* config, const char* xml);
int TQ_NETSDK_IPC_Network_getLANCfgByXml(IpcLanCfg* config, const char* xml);
int TQ_NETSDK_IPC_Network_getWIFICfgByXml(IpcWifiCfg* config, const char* xml);
int TQ_NETSDK_IPC_SET_AudioConfig(int loginHandle, const IpcAudioCfg* config);
int TQ_NETSDK_IPC_SET_VideoCaptureConfig(int loginHandle, const IpcVideoCaptureCfg* config);

int TQ_NETSDK_IPC_Cleanup(void);

// Where the search is sent: "host[:port]" entries separated by commas or blanks, for example
// "255.255.255.255" on a LAN or "127.0.0.10,127.0.0.11" in simulation. The environment variable
// BM_NETSDK_SEARCH_TARGETS sets the same at TQ_NETSDK_IPC_Init.
int TQ_NETSDK_IPC_SetSearchTargets(const char* targets);

// Which cameras the search looks for: "native" (our protocol), "onvif" (WS-Discovery) or both,
// separated by commas or blanks ("native,onvif", the default). -1 for an unknown or empty list.
int TQ_NETSDK_IPC_SetSearchProtocols(const char* protocols);
// Where WS-Discovery probes go, as for TQ_NETSDK_IPC_SetSearchTargets with the default port 3702,
// e.g. "239.255.255.250" (the multicast group) or "127.0.0.10-15:13702". Until set, the search
// targets' hosts at port 3702, the group for a broadcast target (so the default is the group);
// "" goes back to that.
// The environment variable BM_NETSDK_ONVIF_TARGETS sets the same at TQ_NETSDK_IPC_Init.
int TQ_NETSDK_IPC_SetOnvifSearchTargets(const char* targets);
// The login the search reads a found ONVIF camera's serial number, model and address with
// (the line's default login until set).
int TQ_NETSDK_IPC_SetOnvifSearchLogin(const char* user, const char* password);
// How the certificate of a camera serving ONVIF over HTTPS is judged, for the logins and
// searches that start afterwards: "verify" (chains to caFile, a PEM file, or without one to the
// system's CAs, and names the camera's address), "trust-first" (the default: any certificate
// on a handle's first connection, only its key after that) or "any" (encrypted, unchecked).
// -1 for another policy or a caFile that cannot be read. The environment variables
// BM_NETSDK_ONVIF_TLS and BM_NETSDK_ONVIF_CA_FILE set the same at TQ_NETSDK_IPC_Init.
int TQ_NETSDK_IPC_SetOnvifTls(const char* policy, const char* caFile);
// The PTZ presets of a logged-in ONVIF camera, as read at login (GetPresets):
// <RESPONSE_PARAM Count="n"><PRESET Token="..." Name="..." />...</RESPONSE_PARAM>. Preset
// number N of TQ_NETSDK_IPC_PTZPreset goes to the preset whose token, else whose name, is N.
// -1 for a native camera (our protocol lists none), one without PTZ, or a list longer than size.
// Never blocks.
int TQ_NETSDK_IPC_GetPtzPresets(int loginHandle, char* list, int size);
// The ONVIF devices that are cameras under test, entries separated by commas or semicolons: an
// address ("192.168.1.10"), a range ("192.168.1.10-99", "192.168.1.10-192.168.1.99"), or
// NAME/HARDWARE matched, case folded with * and ?, against the name and hardware the device
// announces in its discovery scopes (NAME alone: any hardware; "*": every device). Any other
// device found is listed with untouched = TQ_UNTOUCHED_NOT_NAMED and sent nothing: no login, no
// address change. Until set, every device is named; -1 for a bad entry (then none is).
int TQ_NETSDK_IPC_SetOnvifDevices(const char* devices);
// The live stream's rtsp URL of a logged-in camera, without its login (the stream client adds
// it): 0 and the URL, -1 when the library has none (a native camera: the stream client builds
// it from the address and stream port). Never blocks.
int TQ_NETSDK_IPC_GetStreamUrl(int loginHandle, int channel, int stream, char* url, int size);

TQ_EXTERN_C_END
