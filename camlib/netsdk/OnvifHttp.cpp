/*
 * Sends blocking SOAP POSTs to one camera over libcurl, with a cancel descriptor the caller can
 * trip from another thread. HttpSession's constructor sets up one easy handle and one multi
 * handle. Post sets the options for each call and runs the multi loop itself, so that the cancel
 * descriptor is polled along with the transfer's sockets. It then maps the libcurl result to an
 * HttpError. The header and body callbacks fill a Collected for each call and start over at every
 * status line. Under trust-first, the key of the first HTTPS answer is pinned for the rest of the
 * session.
 */
#include "camlib/netsdk/OnvifHttp.h"

#include "camlib/onvif/WsSecurity.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>

namespace onvifc {

namespace {

// Guards g_tls; SetDefaultTls and DefaultTls both take it, so a session built on another thread
// copies the settings whole, never half-written.
std::mutex g_tlsMutex;
TlsSettings g_tls;

// The cast to unsigned char keeps std::tolower defined for bytes above 127; for example
// "www-authenticate: Digest" matches the prefix "WWW-Authenticate:".
bool IStartsWith(std::string_view s, std::string_view prefix)
{
    if (s.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

// What one transfer collects; a new status line (100 Continue, the answer after a Digest
// challenge) starts over.
struct Collected {
    std::string body;
    size_t maxBytes = 0;
    bool tooLarge = false;
    bool digestChallenge = false;
    bool answered = false; // a status line came
};

// Taking fewer bytes than offered makes libcurl fail the transfer with CURLE_WRITE_ERROR, and
// tooLarge lets ErrorOf tell that apart from other write errors. For example, with maxBytes 1000
// and 900 held, a 200-byte chunk gives 1100 > 1000: it is refused and nothing is appended.
size_t OnBody(char* data, size_t size, size_t count, void* user)
{
    auto* c = static_cast<Collected*>(user);
    const size_t n = size * count;
    if (c->body.size() + n > c->maxBytes) {
        c->tooLarge = true;
        return 0; // libcurl ends the transfer
    }
    c->body.append(data, n);
    return n;
}

// Runs for each header line, including those of interim and challenge responses, and always
// accepts the whole line.
size_t OnHeader(char* data, size_t size, size_t count, void* user)
{
    auto* c = static_cast<Collected*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    // A new status line drops whatever the earlier response left, so only the final response's
    // body and challenge count. A 401 with a Digest challenge followed by a 200 leaves
    // digestChallenge false.
    if (IStartsWith(line, "HTTP/")) {
        c->answered = true;
        c->body.clear();
        c->digestChallenge = false;
    } else if (IStartsWith(line, "WWW-Authenticate:")) {
        // 17 is the length of "WWW-Authenticate:".
        line.remove_prefix(17);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        // OR-ed, so a later Basic challenge in the same response does not hide an earlier Digest
        // one.
        c->digestChallenge = c->digestChallenge || IStartsWith(line, "Digest");
    }
    return n;
}

// A zero-timeout poll that never blocks, and fd -1 never cancels. Poll does not consume the
// readable state, so a cancel, once signalled, stays seen on every later check.
bool Cancelled(int fd)
{
    if (fd < 0)
        return false;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

HttpError ErrorOf(CURLcode code, const Collected& c)
{
    switch (code) {
    case CURLE_OK:
        return HttpError::None;
    case CURLE_WRITE_ERROR:
    case CURLE_FILESIZE_EXCEEDED:
        // CURLE_FILESIZE_EXCEEDED comes from the MAXFILESIZE option when an announced length is
        // over the cap. A write error counts as too large only when OnBody refused the bytes.
        return c.tooLarge || code == CURLE_FILESIZE_EXCEEDED ? HttpError::TooLarge : HttpError::Malformed;
    case CURLE_OPERATION_TIMEDOUT:
        return HttpError::Timeout;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_PARTIAL_FILE:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_UNSUPPORTED_PROTOCOL:
        return HttpError::Malformed;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return HttpError::Certificate;
    case CURLE_RECV_ERROR:
        // A broken chunk is an answer, badly framed; no answer at all is no connection.
        return c.answered ? HttpError::Malformed : HttpError::Connect;
    default:
        return HttpError::Connect;
    }
}

// "sha256//<Base64 of the SHA-256 of the DER public key>", libcurl's pin form.
std::string PinOf(const std::string& pem)
{
    // Reads the first PEM certificate, DER-encodes its public key info and hashes it. Any failure
    // gives an empty string, which PinFirstKey takes as no pin. Each OpenSSL object is freed as
    // soon as the next step no longer needs it.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr)
        return {};
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (cert == nullptr)
        return {};
    unsigned char* der = nullptr;
    const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
    X509_free(cert);
    if (len <= 0)
        return {};
    unsigned char hash[SHA256_DIGEST_LENGTH];
    SHA256(der, static_cast<size_t>(len), hash);
    OPENSSL_free(der);
    return "sha256//" + onvif::Base64Encode(std::string_view(reinterpret_cast<const char*>(hash), sizeof hash));
}

} // namespace

// Heap-held, so the error buffer that libcurl writes into keeps one address for the easy handle's
// whole life. The easy handle sits in the multi handle only during Post, so the destructor can
// clean both without removing it. The header list may be null, which curl_slist_free_all accepts.
struct HttpSession::Handles {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    char error[CURL_ERROR_SIZE] = {};

    ~Handles()
    {
        if (easy != nullptr)
            curl_easy_cleanup(easy);
        if (multi != nullptr)
            curl_multi_cleanup(multi);
        curl_slist_free_all(headers);
    }
};

// Drops every blank anywhere before matching, so " Trust-First\n" and "trust- first" both parse.
// On false, out is left as it was.
bool ParseTlsPolicy(std::string_view text, TlsPolicy& out)
{
    std::string s;
    for (char c : text) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            s += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (s == "verify")
        out = TlsPolicy::Verify;
    else if (s == "trust-first")
        out = TlsPolicy::TrustFirst;
    else if (s == "any")
        out = TlsPolicy::Any;
    else
        return false;
    return true;
}

const char* TlsPolicyName(TlsPolicy p)
{
    switch (p) {
    case TlsPolicy::Verify:
        return "verify";
    case TlsPolicy::TrustFirst:
        return "trust-first";
    case TlsPolicy::Any:
        return "any";
    }
    // Only for a value outside the enum's named members.
    return "?";
}

void SetDefaultTls(const TlsSettings& s)
{
    std::lock_guard lock(g_tlsMutex);
    g_tls = s;
}

TlsSettings DefaultTls()
{
    std::lock_guard lock(g_tlsMutex);
    return g_tls;
}

// If the global init or either handle fails, the handles stay null and every Post reports Connect
// with "no HTTP client".
HttpSession::HttpSession(int cancelFd, const TlsSettings& tls)
    : h_(std::make_unique<Handles>()), cancelFd_(cancelFd), tls_(tls)
{
    // Once per process, before any handle: libcurl's global set-up is not ours to race.
    static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (init != CURLE_OK)
        return;
    h_->multi = curl_multi_init();
    h_->easy = curl_easy_init();
    if (h_->multi == nullptr || h_->easy == nullptr)
        return;
    // The reused easy handle keeps its connection open between Posts. This caps the multi handle's
    // cache of open connections at two.
    curl_multi_setopt(h_->multi, CURLMOPT_MAXCONNECTS, 2L);
    CURL* e = h_->easy;
    h_->headers = curl_slist_append(h_->headers, "Content-Type: application/soap+xml; charset=utf-8");
    // No "Expect: 100-continue": a camera that does not know it would stall every large POST.
    h_->headers = curl_slist_append(h_->headers, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, h_->headers);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, h_->error);
    // Keeps libcurl from using signals for its timeouts, which a threaded program needs.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is not followed: a 3xx comes back as its status.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // A proxy from the environment would see every camera's traffic: cameras are on our LAN.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
    // TLS 1.2 is the lowest version accepted under every policy.
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    switch (tls_.policy) {
    case TlsPolicy::Verify:
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!tls_.caFile.empty())
            curl_easy_setopt(e, CURLOPT_CAINFO, tls_.caFile.c_str());
        break;
    case TlsPolicy::TrustFirst:
        // The peer goes unchecked only until PinFirstKey sets the pin; from then on, each
        // connection's key must match it.
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
        curl_easy_setopt(e, CURLOPT_CERTINFO, 1L); // the first certificate, to pin its key
        break;
    case TlsPolicy::Any:
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
        break;
    }
}

HttpSession::~HttpSession() = default;

// certinfo[0] is the server's own certificate, and its "Cert:" field holds the PEM text.
void HttpSession::PinFirstKey()
{
    curl_certinfo* info = nullptr;
    if (curl_easy_getinfo(h_->easy, CURLINFO_CERTINFO, &info) != CURLE_OK || info == nullptr || info->num_of_certs < 1)
        return;
    for (curl_slist* field = info->certinfo[0]; field != nullptr; field = field->next) {
        const std::string_view f = field->data;
        if (f.substr(0, 5) != "Cert:")
            continue;
        std::string pin = PinOf(std::string(f.substr(5)));
        // On failure CERTINFO stays on and pin_ stays empty, so the next HTTPS answer tries again.
        if (pin.empty())
            return;
        pin_ = std::move(pin);
        // Checked on every new connection of this session, before a byte of a request goes out.
        curl_easy_setopt(h_->easy, CURLOPT_PINNEDPUBLICKEY, pin_.c_str());
        curl_easy_setopt(h_->easy, CURLOPT_CERTINFO, 0L);
        return;
    }
}

HttpError HttpSession::Post(const Url& url, std::string_view body, int timeoutMs, const HttpLogin* digest,
                            HttpReply& reply, size_t maxBytes)
{
    // Cleared first, so no failure path returns the previous call's reply or detail.
    reply = HttpReply{};
    detail_.clear();
    if (h_->easy == nullptr || h_->multi == nullptr) {
        detail_ = "no HTTP client";
        return HttpError::Connect;
    }
    if (Cancelled(cancelFd_))
        return HttpError::Cancelled;
    CURL* e = h_->easy;
    h_->error[0] = '\0';
    const std::string target =
        std::string(url.https ? "https://" : "http://") + url.host + ":" + std::to_string(url.port) + url.path;
    Collected collected;
    collected.maxBytes = maxBytes;
    curl_easy_setopt(e, CURLOPT_URL, target.c_str());
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // libcurl does not copy POSTFIELDS; body stays valid because Post blocks until the transfer is
    // over.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeoutMs));
    // Refuses an answer whose announced length passes the cap before any body arrives. OnBody
    // catches answers that send no length.
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBytes));
    // collected lives on the stack; this is sound only because the handle leaves the multi handle
    // before Post returns.
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &collected);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &collected);
    if (digest != nullptr) {
        // Digest only: Basic would put the password on the wire.
        curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<unsigned long>(CURLAUTH_DIGEST));
        curl_easy_setopt(e, CURLOPT_USERNAME, digest->user.c_str());
        curl_easy_setopt(e, CURLOPT_PASSWORD, digest->password.c_str());
    } else {
        // Clears the credentials of an earlier call, so a call without a login sends none.
        curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<unsigned long>(CURLAUTH_NONE));
        curl_easy_setopt(e, CURLOPT_USERNAME, nullptr);
        curl_easy_setopt(e, CURLOPT_PASSWORD, nullptr);
    }

    curl_multi_add_handle(h_->multi, e);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    HttpError early = HttpError::None;
    // Drives the transfer until no handle runs. Each wait lasts at most one second and the time
    // left, and wakes on socket activity or the cancel descriptor.
    for (int running = 1;;) {
        if (curl_multi_perform(h_->multi, &running) != CURLM_OK) {
            early = HttpError::Connect;
            break;
        }
        if (running == 0)
            break;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        // A deadline of the loop's own, besides libcurl's timeouts, so the call ends within
        // timeoutMs even if libcurl keeps running.
        if (left <= 0) {
            early = HttpError::Timeout;
            break;
        }
        curl_waitfd cancel{cancelFd_, CURL_WAIT_POLLIN, 0};
        // With no descriptor nothing extra is polled, and cancel.revents stays 0, so the cancel
        // check below never fires.
        const int extra = cancelFd_ >= 0 ? 1 : 0;
        if (curl_multi_poll(h_->multi, extra != 0 ? &cancel : nullptr, static_cast<unsigned>(extra),
                            static_cast<int>(std::min<long long>(left, 1000)), nullptr) != CURLM_OK) {
            early = HttpError::Connect;
            break;
        }
        if ((cancel.revents & CURL_WAIT_POLLIN) != 0) {
            early = HttpError::Cancelled;
            break;
        }
    }
    CURLcode code = CURLE_OK;
    int queued = 0;
    // Drains every queued message; code stays CURLE_OK unless this handle reported being done.
    while (CURLMsg* m = curl_multi_info_read(h_->multi, &queued)) {
        if (m->msg == CURLMSG_DONE && m->easy_handle == e)
            code = m->data.result;
    }
    // Removed mid-transfer, libcurl closes the connection: nothing half-read is reused.
    curl_multi_remove_handle(h_->multi, e);
    if (early != HttpError::None) {
        detail_ = HttpErrorText(early);
        return early;
    }
    const HttpError error = ErrorOf(code, collected);
    if (error != HttpError::None) {
        // Prefers libcurl's own error text, which names the host and cause, over the generic text
        // for the code.
        detail_ = h_->error[0] != '\0' ? std::string(h_->error) : std::string(curl_easy_strerror(code));
        return error;
    }
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    // Pins after any HTTPS answer that reached HTTP, a 401 included, because the TLS handshake
    // succeeded either way.
    if (url.https && pin_.empty() && tls_.policy == TlsPolicy::TrustFirst)
        PinFirstKey();
    reply.status = static_cast<int>(status);
    reply.body = std::move(collected.body);
    // Only a 401 counts; a challenge header on another status is ignored.
    reply.digestChallenge = status == 401 && collected.digestChallenge;
    return HttpError::None;
}

const char* HttpErrorText(HttpError e)
{
    switch (e) {
    case HttpError::None:
        return "ok";
    case HttpError::Connect:
        return "no connection";
    case HttpError::Timeout:
        return "no answer in time";
    case HttpError::TooLarge:
        return "answer too large";
    case HttpError::Malformed:
        return "broken HTTP answer";
    case HttpError::Cancelled:
        return "cancelled";
    case HttpError::Certificate:
        return "certificate refused";
    }
    // Only for a value outside the enum's named members.
    return "?";
}

} // namespace onvifc
