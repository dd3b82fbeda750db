#pragma once

#include "camlib/netsdk/CamProtocol.h"
#include "camlib/netsdk/LoginSession.h"
#include "camlib/netsdk/OnvifCamera.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

// One login handle on an ONVIF camera. The station's requests arrive in the library's own
// message language (the payloads a native camera gets) and are carried out as SOAP calls on a
// thread of the session's own, one at a time, so a slow camera delays only itself. The events
// and answers are the native ones: 4 logged in (then 1020 and 305 unasked), 5 refused, 2 lost.
class OnvifSession {
public:
    OnvifSession(ILoginHost& host, int handle, std::string ip, onvifc::Url device, std::string user,
                 std::string password);
    ~OnvifSession();
    OnvifSession(const OnvifSession&) = delete;
    OnvifSession& operator=(const OnvifSession&) = delete;

    void Start();
    // Ends the thread (its call in progress is cancelled at once); no event follows.
    void Stop();
    // Queues one request; false while not logged in or when too many wait.
    bool Submit(camproto::MsgType type, uint32_t code, std::string payload);
    // The stream's rtsp URL (without login) for channel 0, stream 0 main / 1 sub; false until
    // logged in or when the camera has no such stream.
    bool StreamUrl(int channel, int stream, std::string& url);
    // The PTZ presets the camera listed (GetPresets at login, again when a preset number was
    // not among them); false until logged in or when the camera has no PTZ.
    bool Presets(std::vector<onvifc::Preset>& out);

    static constexpr size_t kMaxQueued = 256;

private:
    struct Job {
        camproto::MsgType type;
        uint32_t code;
        std::string payload;
    };
    enum class LoginResult { Ok, Refused, Down };

    void Run();
    LoginResult Login();
    // False when the camera stopped answering.
    bool Carry(const Job& job);
    bool Request(uint32_t command, const std::string& payload);
    bool Control(uint32_t op, const std::string& payload);
    void Answer(uint32_t command, int result, const std::string& text);
    // A failed call answered as the native camera would; false when the link is lost.
    bool AnswerFailure(uint32_t command, onvifc::CallResult r);
    std::string LanAnswer();
    // GetPresets into presets_; false when the camera did not answer.
    bool ReadPresets();
    bool Sleep(int ms); // false when stopped

    ILoginHost& host_;
    const int handle_;
    const onvifc::Url device_;
    int cancelFd_ = -1;
    onvifc::Client client_;

    // Learnt at login; the worker's own.
    onvifc::Url media_;
    onvifc::Url imaging_;
    onvifc::Url ptz_;
    bool haveImaging_ = false;
    bool havePtz_ = false;
    std::vector<onvifc::Profile> profiles_;

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool loggedIn_ = false;
    std::deque<Job> jobs_;
    std::string streamUrls_[2];
    std::vector<onvifc::Preset> presets_;
    std::thread thread_;
};
