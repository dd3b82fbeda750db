#pragma once

#include "station/CameraSdk.h"
#include "station/TestWindows.h"
#include "station/VideoPreview.h"

#include <map>
#include <set>
#include <string>
#include <vector>

// A camera library driven by the test: a search list, login results and a record of calls.
class ScriptedCameraSdk : public ICameraSdk {
public:
    std::vector<IpcInfo> cameras;           // the search list
    std::map<std::string, int> loginResult; // by IP; default: a new handle
    std::map<int, int> modifyResult;        // by index; default 0 (accepted), known at once
    // Address changes of these cameras (serial numbers) wait until the test answers them.
    std::set<std::string> modifyHeld;
    struct ModifyRequest {
        int request;
        int index;
        std::string serial;
        std::string ip;
        int result; // TQ_MODIFY_WAITING until answered
        bool read;  // the result was handed out
    };
    std::vector<ModifyRequest> modifyRequests; // in request order
    int rebootResult = 0;
    std::vector<std::string> calls; // "Name(args)" in call order
    TQ_NETSDK_StatusEventCallBack statusCb = nullptr;
    TQ_NETSDK_AUXResponseCallBack responseCb = nullptr;
    void* statusUser = nullptr;
    void* responseUser = nullptr;
    int nextHandle = 100;

    static IpcInfo Camera(const std::string& serial, const std::string& ip,
                          const std::string& type = "NVS-IPCAM-T20_V1", const std::string& p2p = "");
    std::vector<std::string> CallsNamed(const std::string& prefix) const;

    int Init() override { return Log("Init"); }
    int LoadVendorId() override { return Log("LoadVendorId"); }
    int SetAutoReconnect(int a, int b) override
    {
        return Log("SetAutoReconnect(" + std::to_string(a) + "," + std::to_string(b) + ")");
    }
    int SetStatusEventCallBack(TQ_NETSDK_StatusEventCallBack cb, void* u) override
    {
        statusCb = cb;
        statusUser = u;
        return Log("SetStatusEventCallBack");
    }
    int SetAUXResponseCallBack(TQ_NETSDK_AUXResponseCallBack cb, void* u) override
    {
        responseCb = cb;
        responseUser = u;
        return Log("SetAUXResponseCallBack");
    }
    int Cleanup() override { return Log("Cleanup"); }
    int StartSearchIPC(int n) override { return Log("StartSearchIPC(" + std::to_string(n) + ")"); }
    int SetSearchProtocols(const char* p) override { return Log("SetSearchProtocols(" + std::string(p) + ")"); }
    int SetOnvifSearchLogin(const char* u, const char* p) override
    {
        return Log("SetOnvifSearchLogin(" + std::string(u) + "," + p + ")");
    }
    int SetOnvifDevices(const char* d) override { return Log("SetOnvifDevices(" + std::string(d) + ")"); }
    // Stream URLs the library names, by login handle (an ONVIF camera's); none: -1.
    std::map<int, std::string> streamUrls;
    int GetStreamUrl(int handle, int, int, char* url, int size) override
    {
        auto it = streamUrls.find(handle);
        if (it == streamUrls.end() || it->second.size() >= static_cast<size_t>(size)) {
            return -1;
        }
        std::snprintf(url, static_cast<size_t>(size), "%s", it->second.c_str());
        return 0;
    }
    int StopSearchIPC() override { return Log("StopSearchIPC"); }
    int SendSearchMsg() override { return Log("SendSearchMsg"); }
    int GetSearchIPCCount() override { return static_cast<int>(cameras.size()); }
    int GetIPCInfo(int index, IpcInfo* info) override;
    int OpenFactory(const IpcInfo* info, const char* user, const char* password) override;
    // Recorded as "ModifyIPC(index,ip,netmask,gateway,mode,user,password)": the change asked for.
    int ModifyIPCAsync(int index, const IpcInfo* info, const char* user, const char* password) override;
    int GetModifyIPCResult(int request) override;
    // Ends a held change (the camera moves when it accepts); with notify the library's event goes
    // through the status callback too, as from the library's delivery thread.
    void AnswerModify(int request, int result, bool notify = true);
    int Login(const char* ip, int port, const char* user, const char* password) override;
    int Logout(int handle) override { return Log("Logout(" + std::to_string(handle) + ")"); }
    int LogoutAll() override { return Log("LogoutAll"); }
    int SystemControl(int handle, int command, int channel, const char* xml) override;
    int GetDVRConfig(int handle, int command) override;
    int RebootDVR(int handle) override
    {
        Log("RebootDVR(" + std::to_string(handle) + ")");
        return rebootResult;
    }

    int CreateIFrame(int h, int ch, int st) override
    {
        return Log("CreateIFrame(" + std::to_string(h) + "," + std::to_string(ch) + "," + std::to_string(st) + ")");
    }
    int PTZControl(int h, int cmd, int s1, int s2) override
    {
        return Log("PTZControl(" + std::to_string(h) + "," + std::to_string(cmd) + "," + std::to_string(s1) + "," +
                   std::to_string(s2) + ")");
    }
    int PTZPreset(int h, int op, int preset) override
    {
        return Log("PTZPreset(" + std::to_string(h) + "," + std::to_string(op) + "," + std::to_string(preset) + ")");
    }
    int SetAudioConfig(int handle, const IpcAudioCfg* c) override
    {
        return Log("SET_AudioConfig(" + std::to_string(handle) + ",enabled=" + std::to_string(c->enabled) + ")");
    }
    int SetVideoCaptureConfig(int handle, const IpcVideoCaptureCfg* c) override
    {
        return Log("SET_VideoCaptureConfig(" + std::to_string(handle) + ",ircut=" + std::to_string(c->irCutMode) + ")");
    }
    // Parsed records by answer text; an unknown text fails to parse, or goes to the parse
    // function in parsers when the test set one (the camera library's own, for example).
    std::map<std::string, IpcAudioCfg> audioByXml;
    std::map<std::string, IpcVideoCaptureCfg> videoByXml;
    std::map<std::string, IpcLanCfg> lanByXml;
    std::map<std::string, IpcWifiCfg> wifiByXml;
    struct {
        int (*audio)(IpcAudioCfg*, const char*) = nullptr;
        int (*video)(IpcVideoCaptureCfg*, const char*) = nullptr;
        int (*lan)(IpcLanCfg*, const char*) = nullptr;
        int (*wifi)(IpcWifiCfg*, const char*) = nullptr;
    } parsers;
    int ParseAudio(IpcAudioCfg* c, const char* xml) override { return Lookup(audioByXml, c, xml, parsers.audio); }
    int ParseVideoCapture(IpcVideoCaptureCfg* c, const char* xml) override
    {
        return Lookup(videoByXml, c, xml, parsers.video);
    }
    int ParseLan(IpcLanCfg* c, const char* xml) override { return Lookup(lanByXml, c, xml, parsers.lan); }
    int ParseWifi(IpcWifiCfg* c, const char* xml) override { return Lookup(wifiByXml, c, xml, parsers.wifi); }

private:
    template <typename Rec>
    static int Lookup(const std::map<std::string, Rec>& m, Rec* out, const char* xml, int (*parse)(Rec*, const char*))
    {
        auto it = m.find(xml);
        if (it == m.end()) {
            return parse != nullptr ? parse(out, xml) : -1;
        }
        *out = it->second;
        return 0;
    }
    int Log(const std::string& call)
    {
        calls.push_back(call);
        return 0;
    }
};

// Test windows that keep their lines in memory, newest first.
class MemoryWindows : public ITestWindows {
public:
    explicit MemoryWindows(int count) : lines(static_cast<size_t>(count)) {}
    bool HasWindow(int index) const override { return index >= 0 && static_cast<size_t>(index) < lines.size(); }
    void InsertStatusLine(int index, const std::string& line) override
    {
        lines[static_cast<size_t>(index)].insert(lines[static_cast<size_t>(index)].begin(), line);
    }
    void ClearWindow(int index) override
    {
        lines[static_cast<size_t>(index)].clear();
        ++cleared;
    }
    void ResetAllWindows() override
    {
        for (auto& l : lines) {
            l.clear();
        }
        ++resets;
    }
    int PlayerHandle(int index) const override { return index + 1; }

    // Lines of a window without their time stamp, oldest first.
    std::vector<std::string> Texts(int index) const;
    // Whether a line of the window holds the text.
    bool HasLine(int index, const std::string& text) const;

    std::vector<std::vector<std::string>> lines;
    int cleared = 0;
    int resets = 0;
};

class RecordingControls : public IRunControls {
public:
    void SetRunning(bool r) override
    {
        running = r;
        ++changes;
    }
    void EnableStart() override { startEnabled = true; }
    bool running = false;
    bool startEnabled = true;
    int changes = 0;
};

class RecordingVideo : public IVideoPreview {
public:
    int InitLib() override { return 0; }
    int StartStream(CDevice& d, int channel, int stream) override;
    void StopStream(CDevice& d) override;
    void StopAllRealPlay() override { ++stopAll; }
    void StopPlayers() override { ++stopPlayers; }
    void ReleaseAll() override { ++released; }
    int result = 0;
    std::vector<std::string> started;
    std::vector<std::string> stopped; // serials
    int stopAll = 0;
    int stopPlayers = 0;
    int released = 0;
};
