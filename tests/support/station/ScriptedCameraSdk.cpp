/*
 * Bodies of the scripted camera library, the in-memory test windows and the recording video
 * preview. Most library calls append their name and arguments to calls and return 0. Searches read
 * the cameras list. An address change becomes a ModifyRequest that is either answered at once or
 * held until the test calls AnswerModify. An accepted change rewrites that camera's address in
 * cameras, so a later GetIPCInfo reports the new address.
 */
#include "tests/support/station/ScriptedCameraSdk.h"

#include "station/CDevice.h"

#include <algorithm>
#include <cstring>

namespace {
template <size_t N> void Put(char (&field)[N], const std::string& v)
{
    // Put zeroes the field and copies at most N-1 bytes, so the value is cut short and always
    // zero-terminated; for example, a 20-character serial in a char[16] keeps 15 characters.
    std::memset(field, 0, N);
    std::memcpy(field, v.data(), std::min(v.size(), N - 1));
}
} // namespace

IpcInfo ScriptedCameraSdk::Camera(const std::string& serial, const std::string& ip, const std::string& type,
                                  const std::string& p2p)
{
    IpcInfo r{};
    Put(r.serialNo, serial);
    Put(r.ipAddr, ip);
    Put(r.deviceType, type);
    Put(r.p2pId, p2p);
    // The remaining fields stay zero from the value-initialization of r.
    r.controlPort = 8000;
    r.streamPort = 554;
    r.factoryMode = 1;
    return r;
}

std::vector<std::string> ScriptedCameraSdk::CallsNamed(const std::string& prefix) const
{
    std::vector<std::string> out;
    for (const auto& c : calls) {
        if (c.rfind(prefix, 0) == 0) {
            out.push_back(c);
        }
    }
    return out;
}

int ScriptedCameraSdk::GetIPCInfo(int index, IpcInfo* info)
{
    // An index outside the search list returns -1 and leaves info untouched.
    if (index < 0 || static_cast<size_t>(index) >= cameras.size()) {
        return -1;
    }
    *info = cameras[static_cast<size_t>(index)];
    return 0;
}

int ScriptedCameraSdk::OpenFactory(const IpcInfo* info, const char* user, const char* password)
{
    return Log(std::string("OpenFactory(") + info->serialNo + "," + user + "," + password + ")");
}

int ScriptedCameraSdk::ModifyIPCAsync(int index, const IpcInfo* info, const char* user, const char* password)
{
    Log(std::string("ModifyIPC(") + std::to_string(index) + "," + info->ipAddr + "," + info->netmask + "," +
        info->gateway + "," + std::to_string(info->addrMode) + "," + user + "," + password + ")");
    // Request numbers start at 1 and equal the position in modifyRequests plus one, which
    // GetModifyIPCResult and AnswerModify rely on.
    const int request = static_cast<int>(modifyRequests.size()) + 1;
    modifyRequests.push_back({request, index, info->serialNo, info->ipAddr, TQ_MODIFY_WAITING, false});
    // A change that is not held is answered inside this call, without the status callback, using
    // modifyResult for its index or else TQ_MODIFY_ACCEPTED.
    if (modifyHeld.count(info->serialNo) == 0) {
        auto it = modifyResult.find(index);
        AnswerModify(request, it == modifyResult.end() ? TQ_MODIFY_ACCEPTED : it->second, false);
    }
    return request;
}

int ScriptedCameraSdk::GetModifyIPCResult(int request)
{
    if (request <= 0 || static_cast<size_t>(request) > modifyRequests.size()) {
        return TQ_MODIFY_UNKNOWN;
    }
    ModifyRequest& r = modifyRequests[static_cast<size_t>(request) - 1];
    if (r.read) {
        return TQ_MODIFY_UNKNOWN;
    }
    // While a request is waiting, it keeps reporting TQ_MODIFY_WAITING. A final result is handed
    // out only once, and later reads return TQ_MODIFY_UNKNOWN.
    r.read = r.result != TQ_MODIFY_WAITING;
    return r.result;
}

void ScriptedCameraSdk::AnswerModify(int request, int result, bool notify)
{
    // at() throws for a request number that was never issued.
    ModifyRequest& r = modifyRequests.at(static_cast<size_t>(request) - 1);
    r.result = result;
    if (result == TQ_MODIFY_ACCEPTED) {
        // the camera moves: the next search finds it at its new address
        for (IpcInfo& c : cameras) {
            if (r.serial == c.serialNo) {
                Put(c.ipAddr, r.ip);
            }
        }
    }
    if (notify && statusCb != nullptr) {
        // The event carries the request number, serial, new address and result as attributes of
        // one element.
        const std::string text = "<MODIFY Request=\"" + std::to_string(request) + "\" Serial=\"" + r.serial +
                                 "\" Ip=\"" + r.ip + "\" Result=\"" + std::to_string(result) + "\" />";
        statusCb(0, TQ_EVENT_MODIFY_DONE, text.c_str(), statusUser);
    }
}

int ScriptedCameraSdk::Login(const char* ip, int port, const char* user, const char* password)
{
    Log(std::string("Login(") + ip + "," + std::to_string(port) + "," + user + "," + password + ")");
    // A scripted result for the IP wins; otherwise each login gets a fresh handle: 100, 101, and
    // so on.
    auto it = loginResult.find(ip);
    if (it != loginResult.end()) {
        return it->second;
    }
    return nextHandle++;
}

int ScriptedCameraSdk::SystemControl(int handle, int command, int channel, const char* xml)
{
    return Log("SystemControl(" + std::to_string(handle) + "," + std::to_string(command) + "," +
               std::to_string(channel) + "," + xml + ")");
}

int ScriptedCameraSdk::GetDVRConfig(int handle, int command)
{
    return Log("GetDVRConfig(" + std::to_string(handle) + "," + std::to_string(command) + ")");
}

std::vector<std::string> MemoryWindows::Texts(int index) const
{
    std::vector<std::string> out;
    // Lines are stored newest first, so walking them in reverse gives oldest first, and substr(10)
    // drops the ten-character time stamp.
    for (auto it = lines[static_cast<size_t>(index)].rbegin(); it != lines[static_cast<size_t>(index)].rend(); ++it) {
        out.push_back(it->substr(10)); // "HH:MM:SS  "
    }
    return out;
}

bool MemoryWindows::HasLine(int index, const std::string& text) const
{
    const auto texts = Texts(index);
    return std::any_of(texts.begin(), texts.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

int RecordingVideo::StartStream(CDevice& d, int channel, int stream)
{
    // Each start is recorded as "serial:channel:stream", and the scripted result is returned.
    started.push_back(d.Serial() + ":" + std::to_string(channel) + ":" + std::to_string(stream));
    return result;
}

void RecordingVideo::StopStream(CDevice& d)
{
    stopped.push_back(d.Serial());
}
