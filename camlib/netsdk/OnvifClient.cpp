/*
 * Implements Client. Each Call points the service URL at the camera's own address, wraps the body
 * in a SOAP envelope with a WS-Security header stamped by the camera's clock, posts it over the
 * single HttpSession, and maps the HTTP and SOAP outcome to a CallResult plus a detail text.
 * SyncClock sets the clock offset that signed calls use, so it runs before them. digest_ and tls_
 * only ever turn on, and then stay on for the client's lifetime.
 */
#include "camlib/netsdk/OnvifClient.h"

#include "camlib/onvif/WsSecurity.h"

namespace onvifc {

Client::Client(std::string cameraIp, int timeoutMs, int cancelFd)
    : ip_(std::move(cameraIp)), timeoutMs_(timeoutMs), http_(std::make_unique<HttpSession>(cancelFd))
{
}

Client::~Client() = default;

const std::string& Client::PinnedKey() const
{
    return http_->PinnedKey();
}

void Client::SetLogin(std::string user, std::string password)
{
    user_ = std::move(user);
    password_ = std::move(password);
}

bool Client::ServiceUrl(const std::string& xaddr, Url& out) const
{
    Url u;
    if (!ParseHttpUrl(xaddr, u) || (tls_ && !u.https))
        return false;
    // Whatever host the camera named, the URL is pointed at the camera's own address.
    u.host = ip_;
    out = std::move(u);
    return true;
}

CallResult Client::Call(const Url& service, const std::string& body, bool signedCall, onvif::SoapMessage& reply)
{
    detail_.clear();
    Url to = service;
    to.host = ip_;
    // Once any call has gone over HTTPS, ServiceUrl refuses plain-http addresses.
    tls_ = tls_ || to.https;
    const HttpLogin login{user_, password_};
    HttpReply http;
    HttpError e = HttpError::None;
    // At most two posts are made. The second happens only when a signed call without Digest got a
    // Digest challenge, and it goes with HTTP Digest and no UsernameToken.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string header;
        if (signedCall && !digest_) {
            // The token is stamped with our time plus the offset SyncClock found; a camera 120 s
            // ahead gets a token 120 s ahead.
            header = onvif::SecurityHeader(user_, password_, std::time(nullptr) + clockOffset_);
            if (header.empty()) {
                detail_ = "no random nonce";
                return CallResult::Transport;
            }
        }
        e = http_->Post(to, onvif::Envelope(body, header), timeoutMs_, digest_ ? &login : nullptr, http);
        // A camera that wants HTTP Digest says so in its 401: once, then Digest for good.
        if (e != HttpError::None || digest_ || !signedCall || !http.digestChallenge)
            break;
        digest_ = true;
    }
    if (e != HttpError::None) {
        detail_ = std::string(HttpErrorText(e)) + (http_->Detail().empty() ? "" : ": " + http_->Detail());
        if (e == HttpError::Certificate)
            return CallResult::Unauthorized; // not this camera: no login goes to it
        // An oversized or broken answer is still an answer: the request fails, the camera is there.
        return e == HttpError::TooLarge || e == HttpError::Malformed ? CallResult::BadReply : CallResult::Transport;
    }
    // This covers a 401 after switching to Digest, or one that offered no Digest challenge.
    if (http.status == 401) {
        detail_ = digest_ ? "HTTP 401 (Digest)" : "HTTP 401";
        return CallResult::Unauthorized;
    }
    std::string error;
    // A body that is not SOAP counts as BadReply under status 200 and as Fault under any other
    // status.
    if (!reply.Parse(http.body, error)) {
        detail_ = "HTTP " + std::to_string(http.status) + ", no SOAP answer (" + error + ")";
        return http.status == 200 ? CallResult::BadReply : CallResult::Fault;
    }
    // A SOAP fault is checked before the HTTP status, so a NotAuthorized fault becomes
    // Unauthorized whatever the status.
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

// This call is unsigned, because the offset must be known before a token can be stamped. For
// example, camera 1000 and ours 940 give an offset of 60.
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
    // Reached only for a value outside the enum's named cases.
    return "?";
}

} // namespace onvifc
