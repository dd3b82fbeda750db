#pragma once

#include "camlib/netsdk/OnvifHttp.h"
#include "camlib/netsdk/OnvifXml.h"

#include <ctime>
#include <memory>
#include <string>

namespace onvifc {

// The result of one SOAP call.
enum class CallResult {
    Ok,
    Fault,        // the camera answered with a SOAP fault (or an HTTP error without one)
    Unauthorized, // HTTP 401 or a NotAuthorized fault: the login is wrong; or the TLS policy refused
                  // the camera's certificate, so no login goes to it
    Transport,    // no connection, no answer in time
    BadReply,     // an answer that is no SOAP envelope, broken HTTP, or over the size cap
};

// Blocking SOAP calls to one camera, signed with a WS-Security UsernameToken whose time is the
// camera's clock (read first with GetSystemDateAndTime, which needs no login): a camera whose
// clock is far off our own would refuse a token stamped with ours. A camera that answers the
// token with a 401 offering HTTP Digest gets Digest from then on. Every request goes to the
// camera's own address whatever host its service addresses name, over one kept-alive
// connection (HTTPS as the device service's URL says, judged by the TLS policy of the time the
// client was made).
class Client {
public:
    Client(std::string cameraIp, int timeoutMs, int cancelFd);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void SetLogin(std::string user, std::string password);
    const std::string& CameraIp() const { return ip_; }
    void SetCameraIp(std::string ip) { ip_ = std::move(ip); }

    // Calls the service at url's port and path (its host replaced by the camera's). detail
    // tells what went wrong, for the log.
    CallResult Call(const Url& service, const std::string& body, bool signedCall, onvif::SoapMessage& reply);
    const std::string& Detail() const { return detail_; }

    // Reads the camera's clock and keeps its offset from ours.
    CallResult SyncClock(const Url& device);
    // The service address a camera gives, as a URL on the camera itself; false when unusable
    // (also a plain-http one of a camera already reached over HTTPS: never a step down).
    bool ServiceUrl(const std::string& xaddr, Url& out) const;

    // The camera asked for HTTP Digest; its calls carry no UsernameToken since.
    bool UsesDigest() const { return digest_; }
    // The key a trust-first client pinned ("sha256//..."), empty before its first TLS answer.
    const std::string& PinnedKey() const;

private:
    std::string ip_;
    int timeoutMs_;
    std::string user_;
    std::string password_;
    std::time_t clockOffset_ = 0; // camera minus ours, seconds
    std::string detail_;
    std::unique_ptr<HttpSession> http_;
    bool digest_ = false;
    bool tls_ = false; // a call went over HTTPS
};

const char* CallResultText(CallResult r);

} // namespace onvifc
