#include "camlib/netsdk/OnvifClient.h"

#include "camlib/onvif/WsSecurity.h"

namespace onvifc {

Client::Client(std::string cameraIp, int timeoutMs, int cancelFd)
    : ip_(std::move(cameraIp)), timeoutMs_(timeoutMs), cancelFd_(cancelFd)
{
}

void Client::SetLogin(std::string user, std::string password)
{
    user_ = std::move(user);
    password_ = std::move(password);
}

bool Client::ServiceUrl(const std::string& xaddr, Url& out) const
{
    Url u;
    if (!ParseHttpUrl(xaddr, u))
        return false;
    u.host = ip_;
    out = std::move(u);
    return true;
}

CallResult Client::Call(const Url& service, const std::string& body, bool signedCall, onvif::SoapMessage& reply)
{
    detail_.clear();
    Url to = service;
    to.host = ip_;
    std::string header;
    if (signedCall) {
        header = onvif::SecurityHeader(user_, password_, std::time(nullptr) + clockOffset_);
        if (header.empty()) {
            detail_ = "no random nonce";
            return CallResult::Transport;
        }
    }
    HttpReply http;
    const HttpError e = HttpPost(to, onvif::Envelope(body, header), timeoutMs_, cancelFd_, http);
    if (e != HttpError::None) {
        detail_ = HttpErrorText(e);
        // An oversized or broken answer is still an answer: the request fails, the camera is there.
        return e == HttpError::TooLarge || e == HttpError::Malformed ? CallResult::BadReply : CallResult::Transport;
    }
    if (http.status == 401) {
        detail_ = "HTTP 401";
        return CallResult::Unauthorized;
    }
    std::string error;
    if (!reply.Parse(http.body, error)) {
        detail_ = "HTTP " + std::to_string(http.status) + ", no SOAP answer (" + error + ")";
        return http.status == 200 ? CallResult::BadReply : CallResult::Fault;
    }
    if (reply.IsFault()) {
        detail_ = "SOAP fault: " + reply.FaultText();
        return reply.FaultIsNotAuthorized() ? CallResult::Unauthorized : CallResult::Fault;
    }
    if (http.status != 200) {
        detail_ = "HTTP " + std::to_string(http.status);
        return CallResult::Fault;
    }
    return CallResult::Ok;
}

CallResult Client::SyncClock(const Url& device)
{
    onvif::SoapMessage r;
    const CallResult result = Call(device, "<tds:GetSystemDateAndTime/>", false, r);
    if (result != CallResult::Ok)
        return result;
    std::time_t camera = 0;
    if (!ParseSystemDateAndTime(r, camera)) {
        // Some cameras leave out the UTC time: sign with our own clock then.
        clockOffset_ = 0;
        return CallResult::Ok;
    }
    clockOffset_ = camera - std::time(nullptr);
    return CallResult::Ok;
}

const char* CallResultText(CallResult r)
{
    switch (r) {
    case CallResult::Ok:
        return "ok";
    case CallResult::Fault:
        return "fault";
    case CallResult::Unauthorized:
        return "not authorized";
    case CallResult::Transport:
        return "transport";
    case CallResult::BadReply:
        return "bad reply";
    }
    return "?";
}

} // namespace onvifc
