/*
 * Runs one ONVIF camera's login and request loop on a thread of its own and reports each outcome
 * through ILoginHost. Run logs in through Login, then carries the jobs that Submit queued, one at
 * a time. When idle it makes a keep-alive clock call, and it leaves the inner loop when a call
 * fails at transport level. It then retries or ends, as AutoReconnect says. mutex_ guards
 * stopping_, loggedIn_, jobs_, streamUrls_ and presets_ against the other threads that call
 * Submit, StreamUrl, Presets and Stop. Stop wakes the waiting loop and trips the eventfd, so an
 * HTTP call already under way gives up, then joins the thread.
 */
#include "camlib/netsdk/OnvifSession.h"

#include "camlib/netsdk/CamRecords.h"
#include "camlib/netsdk/XmlElementWriter.h"
#include "camlib/netsdk/XmlTopElement.h"
#include "sdk/TqNetSdk.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

using onvif::SoapMessage;
using onvifc::CallResult;

namespace {

// Gives a RESPONSE_PARAM element with a Result attribute, plus an Error attribute only when the
// error text is not empty.
std::string ResultText(int result, const std::string& error = {})
{
    XmlElementWriter w("RESPONSE_PARAM");
    w.Attr("Result", result);
    if (!error.empty())
        w.Attr("Error", error);
    return w.Str();
}

} // namespace

// If eventfd fails, cancelFd_ is -1; Stop then writes nothing and the destructor closes nothing.
OnvifSession::OnvifSession(ILoginHost& host, int handle, std::string ip, onvifc::Url device, std::string user,
                           std::string password)
    : host_(host), handle_(handle), device_(std::move(device)), cancelFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      client_(std::move(ip), host.Timings().loginTimeoutMs, cancelFd_)
{
    client_.SetLogin(std::move(user), std::move(password));
}

OnvifSession::~OnvifSession()
{
    // Stops and joins the thread before the descriptor it polls is closed.
    Stop();
    if (cancelFd_ >= 0)
        ::close(cancelFd_);
}

void OnvifSession::Start()
{
    thread_ = std::thread([this] { Run(); });
}

void OnvifSession::Stop()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        loggedIn_ = false;
        // Queued jobs are dropped, so none runs after Stop.
        jobs_.clear();
    }
    wake_.notify_all();
    if (cancelFd_ >= 0) {
        const uint64_t one = 1;
        // A write of 1 makes the eventfd readable. Nothing reads it back, so every later HTTP call
        // of this session also cancels at once.
        [[maybe_unused]] const ssize_t n = ::write(cancelFd_, &one, sizeof one);
    }
    // Skips the join when Stop runs on the session thread itself, from a host callback, because a
    // thread joining itself would throw.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

bool OnvifSession::Submit(camproto::MsgType type, uint32_t code, std::string payload)
{
    {
        std::lock_guard lock(mutex_);
        // Refused while not logged in, while stopping, or when kMaxQueued jobs already wait. The
        // caller sees false and nothing is queued.
        if (!loggedIn_ || stopping_ || jobs_.size() >= kMaxQueued)
            return false;
        jobs_.push_back(Job{type, code, std::move(payload)});
    }
    wake_.notify_all();
    return true;
}

bool OnvifSession::StreamUrl(int channel, int stream, std::string& url)
{
    std::lock_guard lock(mutex_);
    // Only channel 0 with stream 0 (main) or 1 (sub), and only once Login stored a URL for it.
    if (!loggedIn_ || channel != 0 || stream < 0 || stream > 1 || streamUrls_[stream].empty())
        return false;
    url = streamUrls_[stream];
    return true;
}

bool OnvifSession::Presets(std::vector<onvifc::Preset>& out)
{
    std::lock_guard lock(mutex_);
    if (!loggedIn_ || !havePtz_)
        return false;
    out = presets_;
    return true;
}

// Returns false only on a transport failure. Any other failure stores an empty list. It reads
// profiles_[0], which havePtz_ guarantees exists for every caller.
bool OnvifSession::ReadPresets()
{
    SoapMessage reply;
    std::vector<onvifc::Preset> presets;
    const CallResult r = client_.Call(ptz_, onvifc::GetPresetsBody(profiles_[0].token), true, reply);
    if (r == CallResult::Transport)
        return false;
    if (r == CallResult::Ok)
        onvifc::ParsePresets(reply, presets);
    std::lock_guard lock(mutex_);
    presets_ = std::move(presets);
    return true;
}

bool OnvifSession::Sleep(int ms)
{
    std::unique_lock lock(mutex_);
    // Wakes early when Stop sets stopping_; false tells the caller to end.
    wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
    return !stopping_;
}

void OnvifSession::Run()
{
    const NetSdkTimings& t = host_.Timings();
    bool everLoggedIn = false;
    bool lossReported = false;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                return;
        }
        const LoginResult login = Login();
        if (login == LoginResult::Ok) {
            everLoggedIn = true;
            lossReported = false;
            host_.OnStatusEvent(handle_, TQ_EVENT_LOGGED_IN, "");
            // Sent unasked after each login, so the host learns the camera's features and LAN
            // settings without a request.
            host_.OnResponse(handle_, TQ_CMD_GET_CAPABILITIES, havePtz_ ? "ptz" : "");
            host_.OnResponse(handle_, TQ_CMD_GET_LAN_CONFIG, LanAnswer());
            // Requests until the camera stops answering; a keep-alive call when idle.
            for (;;) {
                Job job;
                {
                    std::unique_lock lock(mutex_);
                    // Waits at most keepAliveMs. If it wakes with nothing queued, the job stays a
                    // keep-alive, and its clock call alone proves the camera still answers.
                    wake_.wait_for(lock, std::chrono::milliseconds(t.keepAliveMs),
                                   [this] { return stopping_ || !jobs_.empty(); });
                    if (stopping_)
                        return;
                    if (jobs_.empty()) {
                        job.type = camproto::MsgType::KeepAlive;
                    } else {
                        job = std::move(jobs_.front());
                        jobs_.pop_front();
                    }
                }
                const bool alive = job.type == camproto::MsgType::KeepAlive
                                       ? client_.SyncClock(device_) != CallResult::Transport
                                       : Carry(job);
                if (!alive)
                    break;
            }
            {
                std::lock_guard lock(mutex_);
                if (stopping_)
                    return;
                // Lost: Submit refuses from here on, and jobs queued for the old login are
                // dropped.
                loggedIn_ = false;
                jobs_.clear();
            }
        } else if (login == LoginResult::Refused) {
            host_.OnStatusEvent(handle_, TQ_EVENT_LOGIN_FAILED, "");
            // A refused login ends the thread without any retry.
            return; // final, as a native camera's refusal
        } else if (!host_.AutoReconnect()) {
            // Never logged in counts as a failed login; a drop after a working session counts as a
            // lost connection.
            if (!everLoggedIn)
                host_.OnStatusEvent(handle_, TQ_EVENT_LOGIN_FAILED, "");
            else
                host_.OnStatusEvent(handle_, TQ_EVENT_CONNECTION_LOST, "");
            return;
        }
        // Checked again after a lost session, because that path skipped the check above.
        if (!host_.AutoReconnect()) {
            host_.OnStatusEvent(handle_, TQ_EVENT_CONNECTION_LOST, "");
            return;
        }
        // Reports the loss once for each outage, not on every failed retry; a login that succeeds
        // resets it.
        if (!lossReported) {
            host_.OnStatusEvent(handle_, TQ_EVENT_CONNECTION_LOST, "");
            lossReported = true;
        }
        if (!Sleep(t.reconnectMs))
            return;
    }
}

OnvifSession::LoginResult OnvifSession::Login()
{
    // Any failure other than transport means the camera answered and refused.
    auto failed = [](CallResult r) { return r == CallResult::Transport ? LoginResult::Down : LoginResult::Refused; };
    if (CallResult r = client_.SyncClock(device_); r != CallResult::Ok)
        return r == CallResult::Transport ? LoginResult::Down : LoginResult::Refused;
    SoapMessage reply;
    // A call that needs the login proves it.
    if (CallResult r = client_.Call(device_, "<tds:GetDeviceInformation/>", true, reply); r != CallResult::Ok)
        return failed(r);
    // A camera without GetCapabilities serves everything at its device address.
    const CallResult caps = client_.Call(
        device_, "<tds:GetCapabilities><tds:Category>All</tds:Category></tds:GetCapabilities>", true, reply);
    // Other capability failures are tolerated: without a media service URL, media_ falls back to
    // the device address.
    if (caps == CallResult::Transport || caps == CallResult::Unauthorized)
        return failed(caps);
    onvifc::Services services;
    onvifc::ParseCapabilities(reply, services);
    if (!client_.ServiceUrl(services.media, media_))
        media_ = device_; // a camera serving everything at one address
    haveImaging_ = client_.ServiceUrl(services.imaging, imaging_);
    const bool ptzService = client_.ServiceUrl(services.ptz, ptz_);

    // Cleared, so a re-login never keeps the profiles of the previous login. If GetProfiles fails,
    // the list stays empty, which also rules out PTZ.
    profiles_.clear();
    if (client_.Call(media_, "<trt:GetProfiles/>", true, reply) == CallResult::Ok)
        onvifc::ParseProfiles(reply, profiles_);
    // PTZ needs the service, at least one profile and a PTZ configuration on the first profile,
    // the one every PTZ call uses.
    havePtz_ = ptzService && !profiles_.empty() && profiles_[0].ptz;
    if (havePtz_ && !ReadPresets())
        return LoginResult::Down;

    std::string urls[2];
    // Reads at most two profiles' URIs. Any failure but transport leaves that stream's URL empty,
    // and a transport failure makes the login Down.
    for (size_t i = 0; i < 2 && i < profiles_.size(); ++i) {
        std::string uri;
        onvifc::RtspUrl rtsp;
        const CallResult r = client_.Call(media_, onvifc::GetStreamUriBody(profiles_[i].token), true, reply);
        if (r == CallResult::Transport)
            return LoginResult::Down;
        if (r != CallResult::Ok || !onvifc::ParseStreamUri(reply, uri) || !onvifc::ParseRtspUrl(uri, rtsp))
            continue;
        // The camera's own address, whatever host the URI names: its login goes to no one else,
        // and the picture judged is this camera's.
        urls[i] = "rtsp://" + client_.CameraIp() + ":" + std::to_string(rtsp.port) + rtsp.pathAndQuery;
    }
    std::lock_guard lock(mutex_);
    // A Stop during the login means the result is never published, and Run sees stopping_ and
    // returns.
    if (stopping_)
        return LoginResult::Down;
    streamUrls_[0] = urls[0];
    // The sub stream falls back to the main one: with one profile, both URLs are the same. If the
    // main one is empty too, StreamUrl refuses both.
    streamUrls_[1] = urls[1].empty() ? urls[0] : urls[1];
    loggedIn_ = true;
    return LoginResult::Ok;
}

std::string OnvifSession::LanAnswer()
{
    SoapMessage reply;
    onvifc::NetworkInterface ni;
    // The interfaces are required and a failure answers BadRequest with the client's detail. The
    // gateway is optional and stays empty when its call fails.
    if (client_.Call(device_, "<tds:GetNetworkInterfaces/>", true, reply) != CallResult::Ok ||
        !onvifc::ParseNetworkInterfaces(reply, ni))
        return ResultText(camproto::kResultBadRequest, client_.Detail());
    std::string gateway;
    if (client_.Call(device_, "<tds:GetNetworkDefaultGateway/>", true, reply) == CallResult::Ok)
        onvifc::ParseDefaultGateway(reply, gateway);
    IpcLanCfg lan{};
    camrec::CopyText(lan.mac, sizeof lan.mac, ni.mac);
    lan.dhcp = ni.dhcp ? 1 : 0;
    camrec::CopyText(lan.ipAddr, sizeof lan.ipAddr, ni.ip);
    camrec::CopyText(lan.netmask, sizeof lan.netmask, onvifc::NetmaskOf(ni.prefixLength));
    camrec::CopyText(lan.gateway, sizeof lan.gateway, gateway);
    return camrec::LanToXml(lan, camrec::kAnswerElement);
}

void OnvifSession::Answer(uint32_t command, int result, const std::string& text)
{
    // The result goes in the top eight bits of the command word; for example result 3 with command
    // 0x1234 gives 0x03001234.
    host_.OnResponse(handle_, (static_cast<uint32_t>(result) << 24) | command, text);
}

bool OnvifSession::AnswerFailure(uint32_t command, CallResult r)
{
    // False ends the request loop in Run.
    if (r == CallResult::Transport)
        return false; // unanswered, as on a broken native link: the loss event tells it
    // Unauthorized answers as refused; every other answered failure counts as a bad request.
    const int result = r == CallResult::Unauthorized ? camproto::kResultRefused : camproto::kResultBadRequest;
    Answer(command, result, ResultText(result, client_.Detail()));
    return true;
}

bool OnvifSession::Carry(const Job& job)
{
    // The return value means the camera still answers, not that the job worked; unknown types are
    // dropped and the session goes on.
    if (job.type == camproto::MsgType::Request)
        return Request(job.code, job.payload);
    if (job.type == camproto::MsgType::Control)
        return Control(job.code, job.payload);
    return true;
}

bool OnvifSession::Request(uint32_t command, const std::string& payload)
{
    SoapMessage reply;
    CallResult r = CallResult::Ok;
    switch (command) {
    case TQ_CMD_SET_TIME: {
        XmlTopElement top;
        // tv_sec must be digits only and positive: an empty value, "12a" or 0 answers BadRequest
        // without a call.
        const std::string sec = top.Parse(payload) ? top.Text("tv_sec") : std::string();
        char* end = nullptr;
        const long long t = std::strtoll(sec.c_str(), &end, 10);
        if (sec.empty() || *end != '\0' || t <= 0) {
            Answer(command, camproto::kResultBadRequest, ResultText(camproto::kResultBadRequest));
            return true;
        }
        r = client_.Call(device_, onvifc::SetTimeBody(static_cast<std::time_t>(t)), true, reply);
        if (r != CallResult::Ok)
            return AnswerFailure(command, r);
        client_.SyncClock(device_); // its clock moved: later tokens carry the new time
        Answer(command, 0, ResultText(0));
        return true;
    }
    case TQ_CMD_GET_FIRMWARE_VERSION: {
        onvifc::DeviceInformation info;
        r = client_.Call(device_, "<tds:GetDeviceInformation/>", true, reply);
        if (r != CallResult::Ok)
            return AnswerFailure(command, r);
        if (!onvifc::ParseDeviceInformation(reply, info)) {
            Answer(command, camproto::kResultBadRequest,
                   ResultText(camproto::kResultBadRequest, "no device information"));
            return true;
        }
        Answer(command, 0, XmlElementWriter("RESPONSE_PARAM").Attr("FileSystemVersion", info.firmware).Str());
        return true;
    }
    case TQ_CMD_GET_VIDEO_CAPTURE_CONFIG: {
        // Breaking out answers Unsupported at the end of the switch.
        if (!haveImaging_ || profiles_.empty() || profiles_[0].videoSourceToken.empty())
            break;
        r = client_.Call(imaging_,
                         "<timg:GetImagingSettings><timg:VideoSourceToken>" +
                             onvif::Escape(profiles_[0].videoSourceToken) +
                             "</timg:VideoSourceToken></timg:GetImagingSettings>",
                         true, reply);
        if (r != CallResult::Ok)
            return AnswerFailure(command, r);
        onvifc::ImagingSettings s;
        if (!onvifc::ParseImagingSettings(reply, s) || s.irCutFilter.empty()) {
            // No IR-cut filter to check: the check cannot pass.
            Answer(command, camproto::kResultUnsupported, ResultText(camproto::kResultUnsupported, "no IrCutFilter"));
            return true;
        }
        Answer(command, 0, camrec::VideoCaptureToXml(onvifc::VideoCaptureOf(s), camrec::kAnswerElement));
        return true;
    }
    case TQ_CMD_SET_VIDEO_CAPTURE_CONFIG: {
        if (!haveImaging_ || profiles_.empty() || profiles_[0].videoSourceToken.empty())
            break;
        XmlTopElement top;
        // IrCutMode is required; a payload without it never reaches the camera.
        if (!top.Parse(payload) || !top.Has("IrCutMode")) {
            Answer(command, camproto::kResultBadRequest, ResultText(camproto::kResultBadRequest));
            return true;
        }
        // Only the filter's mode: the record's other values are ours, not the camera's scale.
        r = client_.Call(
            imaging_, onvifc::SetIrCutBody(profiles_[0].videoSourceToken, onvifc::IrCutFilterOf(top.Int("IrCutMode"))),
            true, reply);
        if (r != CallResult::Ok)
            return AnswerFailure(command, r);
        Answer(command, 0, ResultText(0));
        return true;
    }
    case TQ_CMD_GET_LAN_CONFIG: {
        const std::string lan = LanAnswer();
        XmlTopElement top;
        // Uses the answer's own Result attribute when it has one, so a LAN failure keeps its code;
        // otherwise 0.
        Answer(command, top.Parse(lan) && top.Has("Result") ? top.Int("Result") : 0, lan);
        return true;
    }
    case TQ_CMD_GET_CAPABILITIES:
        Answer(command, 0, havePtz_ ? "ptz" : "");
        return true;
    default:
        break;
    }
    Answer(command, camproto::kResultUnsupported, ResultText(camproto::kResultUnsupported));
    return true;
}

bool OnvifSession::Control(uint32_t op, const std::string& payload)
{
    // Controls have no answer; only a camera that stopped answering matters here.
    SoapMessage reply;
    XmlTopElement top;
    top.Parse(payload);
    CallResult r = CallResult::Ok;
    switch (op) {
    case camproto::kControlReboot:
        r = client_.Call(device_, "<tds:SystemReboot/>", true, reply);
        break;
    case camproto::kControlIFrame:
        // With no profiles nothing is sent and r stays Ok.
        if (!profiles_.empty())
            r = client_.Call(media_,
                             "<trt:SetSynchronizationPoint><trt:ProfileToken>" + onvif::Escape(profiles_[0].token) +
                                 "</trt:ProfileToken></trt:SetSynchronizationPoint>",
                             true, reply);
        break;
    case camproto::kControlPtz: {
        if (!havePtz_)
            break;
        const int command = top.Int("Command", -1);
        onvifc::Velocity v;
        // A command that VelocityOf does not map sends nothing. profiles_[0] exists because
        // havePtz_ requires it.
        if (command == TQ_PTZ_STOP)
            r = client_.Call(ptz_, onvifc::StopBody(profiles_[0].token), true, reply);
        else if (onvifc::VelocityOf(command, top.Int("Speed1"), top.Int("Speed2"), v))
            r = client_.Call(ptz_, onvifc::ContinuousMoveBody(profiles_[0].token, v), true, reply);
        break;
    }
    case camproto::kControlPreset: {
        // Only GOTO is carried; any other preset operation is dropped without a call.
        if (!havePtz_ || top.Int("Operation", -1) != TQ_PRESET_GOTO)
            break;
        const int number = top.Int("Preset");
        std::string token;
        {
            std::lock_guard lock(mutex_);
            token = onvifc::PresetTokenFor(presets_, number);
        }
        // Set since the login, perhaps: the list once more before the number goes as it is.
        if (token.empty()) {
            // A transport failure while reading again ends the session like any other call.
            if (!ReadPresets())
                return false;
            std::lock_guard lock(mutex_);
            token = onvifc::PresetTokenFor(presets_, number);
        }
        // With no token found for the number, the number itself goes as the token.
        r = client_.Call(ptz_,
                         onvifc::GotoPresetBody(profiles_[0].token, token.empty() ? std::to_string(number) : token),
                         true, reply);
        break;
    }
    default:
        break;
    }
    // Answered failures of a control are dropped; only a transport failure ends the session.
    return r != CallResult::Transport;
}
