#pragma once

#include "camlib/netsdk/OnvifXml.h"

#include <memory>
#include <string>
#include <string_view>

namespace onvifc {

enum class HttpError {
    None,
    Connect,     // refused, unreachable, no TLS handshake
    Timeout,     // the whole exchange took longer than allowed
    TooLarge,    // the reply passed the cap
    Malformed,   // not HTTP/1.x, a broken chunk, a body shorter than announced
    Cancelled,   // the cancel descriptor became readable
    Certificate, // the TLS policy refused the camera's certificate
};

struct HttpReply {
    int status = 0;
    std::string body;
    bool digestChallenge = false; // a 401 offering HTTP Digest
};

// How a camera's TLS certificate is judged ([Station] OnvifTls; docs/camera-protocol.md says why
// trust-first is the default).
enum class TlsPolicy {
    Verify,     // chains to the CA file (else the system's CAs) and names the camera's address
    TrustFirst, // any certificate on a session's first connection; its key only, after that
    Any,        // encrypted, never checked
};
struct TlsSettings {
    TlsPolicy policy = TlsPolicy::TrustFirst;
    std::string caFile; // PEM, for verify; empty: the system's CAs
};
// "verify", "trust-first", "any" (any case); false for anything else.
bool ParseTlsPolicy(std::string_view text, TlsPolicy& out);
const char* TlsPolicyName(TlsPolicy p);
// What sessions made from now on use (TQ_NETSDK_IPC_SetOnvifTls).
void SetDefaultTls(const TlsSettings& s);
TlsSettings DefaultTls();

struct HttpLogin {
    std::string user;
    std::string password;
};

// One camera's HTTP, on a libcurl easy handle of its own: the connection stays open between
// calls, the key of the first TLS connection is pinned (trust-first), and the Digest state of
// the last challenge is kept, so a camera that asked once gets the answer up front. Blocking;
// cancelFd (or -1) is polled with the transfer's sockets: readable means give up now.
class HttpSession {
public:
    explicit HttpSession(int cancelFd, const TlsSettings& tls = DefaultTls());
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    // One SOAP 1.2 POST within timeoutMs. digest non-null: a Digest challenge is answered with
    // that login (MD5 or SHA-256, qop=auth); Basic is never offered.
    HttpError Post(const Url& url, std::string_view body, int timeoutMs, const HttpLogin* digest, HttpReply& reply,
                   size_t maxBytes = kMaxReplyBytes);
    // libcurl's word on the last failure, for the log.
    const std::string& Detail() const { return detail_; }
    // "sha256//<Base64>" of the key a trust-first session pinned; empty before its first TLS answer.
    const std::string& PinnedKey() const { return pin_; }

private:
    struct Handles;
    void PinFirstKey();

    std::unique_ptr<Handles> h_;
    int cancelFd_;
    TlsSettings tls_;
    std::string detail_;
    std::string pin_;
};

const char* HttpErrorText(HttpError e);

} // namespace onvifc
