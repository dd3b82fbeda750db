// The C entry points of the camera network library.

#include "camlib/netsdk/CamRecords.h"
#include "camlib/netsdk/NetSdk.h"
#include "camlib/netsdk/OnvifCamera.h"
#include "camlib/netsdk/XmlElementWriter.h"
#include "camlib/onvif/WsDiscovery.h"
#include "sdk/TqNetSdk.h"
#include "sdk/TqNetSdkCodes.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

// Request codes travel as an unsigned 32-bit value, but only 0 to 0xFFFFFF are accepted; anything
// else is refused before the library is even looked up.
constexpr int kMaxCommand = 0xFFFFFF;

// g_mutex guards g_sdk and every saved setting below. The settings outlive the library object:
// each setter stores its value and, if the library is up, passes it on, and TQ_NETSDK_IPC_Init
// hands them all to a new instance, so calls made before Init or after Cleanup still take effect.
std::mutex g_mutex;
std::shared_ptr<NetSdk> g_sdk;
NetSdkTimings g_timings;
std::string g_targets;
std::string g_onvifTargets;
bool g_searchNative = true;
bool g_searchOnvif = true;
std::string g_onvifUser = TQ_DEFAULT_USER;
std::string g_onvifPassword = TQ_DEFAULT_PASSWORD;
NamedDevices g_onvifDevices = NamedDevices::All();
bool g_onvifTlsSet = false;
bool g_autoReconnect = false;
TQ_NETSDK_StatusEventCallBack g_statusCallBack = nullptr;
void* g_statusUser = nullptr;
TQ_NETSDK_AUXResponseCallBack g_responseCallBack = nullptr;
void* g_responseUser = nullptr;

// Returns a shared copy, so a call keeps the library alive while it runs even if Cleanup clears
// g_sdk meanwhile.
std::shared_ptr<NetSdk> Sdk()
{
    std::lock_guard lock(g_mutex);
    return g_sdk;
}

std::string Text(const char* s)
{
    // A null C string becomes an empty one.
    return s ? std::string(s) : std::string();
}

int SendRequest(int handle, int command, std::string_view payload)
{
    if (command < 0 || command > kMaxCommand)
        return -1;
    auto sdk = Sdk();
    return sdk ? sdk->Send(handle, camproto::MsgType::Request, static_cast<uint32_t>(command), payload) : -1;
}

int SendControl(int handle, camproto::ControlOp op, const std::string& payload)
{
    auto sdk = Sdk();
    // The control operation travels in the message's code field.
    return sdk ? sdk->Send(handle, camproto::MsgType::Control, op, payload) : -1;
}

} // namespace

void SetNetSdkTimings(const NetSdkTimings& timings)
{
    std::lock_guard lock(g_mutex);
    g_timings = timings;
}

NetSdkTimings GetNetSdkTimings()
{
    std::lock_guard lock(g_mutex);
    return g_timings;
}

extern "C" {

int TQ_NETSDK_IPC_Init(void)
{
    std::lock_guard lock(g_mutex);
    // A second Init while the library is up changes nothing and still returns 0.
    if (g_sdk)
        return 0;
    // The environment value is used only when no targets were set by a call. With neither, the
    // search goes to the limited broadcast address.
    if (const char* env = std::getenv("BM_NETSDK_SEARCH_TARGETS"); env && *env && g_targets.empty())
        g_targets = env;
    g_sdk = std::make_shared<NetSdk>(g_timings, g_targets.empty() ? std::string("255.255.255.255") : g_targets);
    if (const char* env = std::getenv("BM_NETSDK_ONVIF_TARGETS"); env && *env && g_onvifTargets.empty())
        g_onvifTargets = env;
    g_sdk->Search().SetOnvifTargets(g_onvifTargets);
    g_sdk->Search().SetProtocols(g_searchNative, g_searchOnvif);
    g_sdk->Search().SetOnvifLogin(g_onvifUser, g_onvifPassword);
    g_sdk->Search().SetOnvifDevices(g_onvifDevices);
    // The environment's TLS settings apply only when TQ_NETSDK_IPC_SetOnvifTls has not been
    // called. The CA file comes from its own variable and is empty when that variable is unset.
    if (const char* env = std::getenv("BM_NETSDK_ONVIF_TLS"); env && *env && !g_onvifTlsSet) {
        onvifc::TlsSettings tls;
        const char* ca = std::getenv("BM_NETSDK_ONVIF_CA_FILE");
        tls.caFile = ca ? ca : "";
        // A value that names no policy is the strictest, never silently a weaker one.
        if (!onvifc::ParseTlsPolicy(env, tls.policy))
            tls.policy = onvifc::TlsPolicy::Verify;
        onvifc::SetDefaultTls(tls);
    }
    g_sdk->SetAutoReconnect(g_autoReconnect);
    g_sdk->Dispatcher().SetStatusCallBack(g_statusCallBack, g_statusUser);
    g_sdk->Dispatcher().SetResponseCallBack(g_responseCallBack, g_responseUser);
    return 0;
}

int TQ_NETSDK_IPC_LoadVendorId(void)
{
    // Our cameras need no vendor table; kept because the station calls it.
    return 0;
}

// The first argument is ignored: the setting is library-wide, not per handle.
int TQ_NETSDK_IPC_SetAutoReconnect(int, int enable)
{
    std::lock_guard lock(g_mutex);
    g_autoReconnect = enable != 0;
    if (g_sdk)
        g_sdk->SetAutoReconnect(g_autoReconnect);
    return 0;
}

int TQ_NETSDK_IPC_SetStatusEventCallBack(TQ_NETSDK_StatusEventCallBack callBack, void* user)
{
    std::lock_guard lock(g_mutex);
    g_statusCallBack = callBack;
    g_statusUser = user;
    if (g_sdk)
        g_sdk->Dispatcher().SetStatusCallBack(callBack, user);
    return 0;
}

int TQ_NETSDK_IPC_SetAUXResponseCallBack(TQ_NETSDK_AUXResponseCallBack callBack, void* user)
{
    std::lock_guard lock(g_mutex);
    g_responseCallBack = callBack;
    g_responseUser = user;
    if (g_sdk)
        g_sdk->Dispatcher().SetResponseCallBack(callBack, user);
    return 0;
}

int TQ_NETSDK_IPC_SetSearchTargets(const char* targets)
{
    std::lock_guard lock(g_mutex);
    std::vector<asio::ip::udp::endpoint> parsed;
    // Targets are parsed only to check them; the text itself is what is kept and handed on. A list
    // that fails to parse leaves the old one in place.
    if (!targets || !SearchService::ParseTargets(targets, parsed))
        return -1;
    g_targets = targets;
    if (g_sdk)
        g_sdk->Search().SetTargets(g_targets);
    return 0;
}

int TQ_NETSDK_IPC_SetSearchProtocols(const char* protocols)
{
    if (!protocols)
        return -1;
    bool native = false;
    bool onvif = false;
    std::string s = protocols;
    // The text is lower-cased and commas, semicolons and tabs become blanks, so "Native,ONVIF"
    // reads as the two words native and onvif. An unknown word, or a list with neither, returns -1
    // and changes nothing.
    for (char& c : s) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (c == ',' || c == ';' || c == '\t')
            c = ' ';
    }
    std::istringstream in(s);
    for (std::string word; in >> word;) {
        if (word == "native")
            native = true;
        else if (word == "onvif")
            onvif = true;
        else
            return -1;
    }
    if (!native && !onvif)
        return -1;
    // The lock is taken only after parsing, since the parse touches no shared state.
    std::lock_guard lock(g_mutex);
    g_searchNative = native;
    g_searchOnvif = onvif;
    if (g_sdk)
        g_sdk->Search().SetProtocols(native, onvif);
    return 0;
}

int TQ_NETSDK_IPC_SetOnvifSearchTargets(const char* targets)
{
    std::lock_guard lock(g_mutex);
    std::vector<asio::ip::udp::endpoint> parsed;
    // Unlike the native targets, an empty string is accepted here and stored as it is. Non-empty
    // ones are parsed with onvif::kDiscoveryPort as the port argument.
    if (!targets || (*targets && !SearchService::ParseTargets(targets, parsed, onvif::kDiscoveryPort)))
        return -1;
    g_onvifTargets = targets;
    if (g_sdk)
        g_sdk->Search().SetOnvifTargets(g_onvifTargets);
    return 0;
}

int TQ_NETSDK_IPC_SetOnvifSearchLogin(const char* user, const char* password)
{
    std::lock_guard lock(g_mutex);
    g_onvifUser = Text(user);
    g_onvifPassword = Text(password);
    if (g_sdk)
        g_sdk->Search().SetOnvifLogin(g_onvifUser, g_onvifPassword);
    return 0;
}

int TQ_NETSDK_IPC_SetOnvifTls(const char* policy, const char* caFile)
{
    onvifc::TlsSettings tls;
    // Both checks run before the lock: an unknown policy name, or a CA file the process cannot
    // read, returns -1 and keeps the current settings. Setting g_onvifTlsSet stops a later Init
    // from overriding these settings with the environment's.
    if (!policy || !onvifc::ParseTlsPolicy(policy, tls.policy))
        return -1;
    tls.caFile = Text(caFile);
    if (!tls.caFile.empty() && ::access(tls.caFile.c_str(), R_OK) != 0)
        return -1;
    std::lock_guard lock(g_mutex);
    g_onvifTlsSet = true;
    onvifc::SetDefaultTls(tls);
    return 0;
}

int TQ_NETSDK_IPC_GetPtzPresets(int loginHandle, char* list, int size)
{
    auto sdk = Sdk();
    std::string text;
    // The buffer must hold the text and its terminator: 10 characters need a size of at least 11,
    // otherwise the call returns -1 and writes nothing.
    if (!sdk || !list || size <= 0 || sdk->PtzPresets(loginHandle, text) != 0 ||
        text.size() >= static_cast<size_t>(size))
        return -1;
    std::memcpy(list, text.c_str(), text.size() + 1);
    return 0;
}

int TQ_NETSDK_IPC_SetOnvifDevices(const char* devices)
{
    std::optional<NamedDevices> named = NamedDevices::Parse(Text(devices));
    std::lock_guard lock(g_mutex);
    // A list that fails to parse is not ignored. It is replaced by an empty NamedDevices, which
    // names no device at all, and -1 is returned.
    g_onvifDevices = named ? std::move(*named) : NamedDevices();
    if (g_sdk)
        g_sdk->Search().SetOnvifDevices(g_onvifDevices);
    return named ? 0 : -1;
}

int TQ_NETSDK_IPC_GetStreamUrl(int loginHandle, int channel, int stream, char* url, int size)
{
    auto sdk = Sdk();
    std::string text;
    if (!sdk || !url || size <= 0 || sdk->StreamUrl(loginHandle, channel, stream, text) != 0 ||
        text.size() >= static_cast<size_t>(size))
        return -1;
    std::memcpy(url, text.c_str(), text.size() + 1);
    return 0;
}

int TQ_NETSDK_IPC_StartSearchIPC(int searchNow)
{
    auto sdk = Sdk();
    return sdk ? sdk->Search().Start(searchNow != 0) : -1;
}

int TQ_NETSDK_IPC_StopSearchIPC(void)
{
    auto sdk = Sdk();
    return sdk ? sdk->Search().Stop() : -1;
}

int TQ_NETSDK_IPC_SendSearchMsg(void)
{
    auto sdk = Sdk();
    return sdk ? sdk->Search().SendSearch() : -1;
}

int TQ_NETSDK_IPC_GetSearchIPCCount(void)
{
    auto sdk = Sdk();
    // Without a library the count is 0 rather than -1.
    return sdk ? sdk->Search().Count() : 0;
}

int TQ_NETSDK_IPC_GetIPCInfo(int index, IpcInfo* info)
{
    auto sdk = Sdk();
    if (!sdk || !info)
        return -1;
    return sdk->Search().Get(index, *info);
}

int TQ_NETSDK_IPC_OpenFactory(const IpcInfo* info, const char* user, const char* password)
{
    auto sdk = Sdk();
    if (!sdk || !info)
        return -1;
    return sdk->Search().OpenFactory(*info, Text(user), Text(password));
}

int TQ_NETSDK_IPC_ModifyIPC(int, const IpcInfo* info, const char* user, const char* password)
{
    // The camera is found by the record's serial number: the index may have moved since the
    // caller read the list.
    auto sdk = Sdk();
    if (!sdk || !info)
        return -1;
    return sdk->Search().Modify(*info, Text(user), Text(password));
}

int TQ_NETSDK_IPC_ModifyIPCAsync(int, const IpcInfo* info, const char* user, const char* password)
{
    auto sdk = Sdk();
    if (!sdk || !info)
        return -1;
    return sdk->Search().ModifyAsync(*info, Text(user), Text(password));
}

int TQ_NETSDK_IPC_GetModifyIPCResult(int request)
{
    auto sdk = Sdk();
    return sdk ? sdk->Search().ModifyResult(request) : TQ_MODIFY_UNKNOWN;
}

int TQ_NETSDK_IPC_Login(const char* ip, int port, const char* user, const char* password, int)
{
    auto sdk = Sdk();
    if (!sdk || !ip)
        return -1;
    // The last argument is ignored. User and password may be null and then count as empty.
    return sdk->Login(ip, port, Text(user), Text(password));
}

int TQ_NETSDK_IPC_Logout(int loginHandle)
{
    auto sdk = Sdk();
    return sdk ? sdk->Logout(loginHandle) : -1;
}

int TQ_NETSDK_IPC_LogoutAll(void)
{
    auto sdk = Sdk();
    return sdk ? sdk->LogoutAll() : -1;
}

int TQ_NETSDK_IPC_SystemControl(int loginHandle, int command, int, const char* xml)
{
    return SendRequest(loginHandle, command, xml ? std::string_view(xml) : std::string_view());
}

int TQ_NETSDK_IPC_GetDVRConfig(int loginHandle, int command, int, const char* param, int paramLength, void*)
{
    std::string_view p;
    if (param)
        p = paramLength > 0 ? std::string_view(param, strnlen(param, static_cast<size_t>(paramLength)))
                            : std::string_view(param);
    return SendRequest(loginHandle, command, p);
}

int TQ_NETSDK_IPC_RebootDVR(int loginHandle)
{
    return SendControl(loginHandle, camproto::kControlReboot, "<REBOOT />");
}

int TQ_NETSDK_IPC_CreateIFrame(int loginHandle, int channel, int stream)
{
    return SendControl(loginHandle, camproto::kControlIFrame,
                       XmlElementWriter("IFRAME").Attr("Channel", channel).Attr("Stream", stream).Str());
}

int TQ_NETSDK_IPC_PTZControl(int loginHandle, int command, int speed1, int speed2)
{
    return SendControl(
        loginHandle, camproto::kControlPtz,
        XmlElementWriter("PTZ").Attr("Command", command).Attr("Speed1", speed1).Attr("Speed2", speed2).Str());
}

int TQ_NETSDK_IPC_PTZPreset(int loginHandle, int operation, int preset)
{
    return SendControl(loginHandle, camproto::kControlPreset,
                       XmlElementWriter("PRESET").Attr("Operation", operation).Attr("Preset", preset).Str());
}

int TQ_NETSDK_IPC_SET_AudioConfig(int loginHandle, const IpcAudioCfg* config)
{
    if (!config)
        return -1;
    // The record is written as a REQUEST_PARAM element and sent as a request with the set-audio
    // command.
    return SendRequest(loginHandle, TQ_CMD_SET_AUDIO_CONFIG, camrec::AudioToXml(*config, "REQUEST_PARAM"));
}

int TQ_NETSDK_IPC_SET_VideoCaptureConfig(int loginHandle, const IpcVideoCaptureCfg* config)
{
    if (!config)
        return -1;
    return SendRequest(loginHandle, TQ_CMD_SET_VIDEO_CAPTURE_CONFIG,
                       camrec::VideoCaptureToXml(*config, "REQUEST_PARAM"));
}

int TQ_NETSDK_IPC_Cleanup(void)
{
    std::shared_ptr<NetSdk> sdk;
    {
        std::lock_guard lock(g_mutex);
        // g_sdk is cleared first, so from now on calls on other threads find no library and return
        // their failure values.
        sdk.swap(g_sdk);
    }
    // A call still inside the library (another thread) holds it for a moment; the threads are
    // joined here, on the caller's thread, once it lets go.
    while (sdk && sdk.use_count() > 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Dropping the last reference destroys NetSdk, whose destructor stops the search, logs out
    // every handle, stops the dispatcher and joins the network thread.
    sdk.reset();
    return 0;
}

} // extern "C"
