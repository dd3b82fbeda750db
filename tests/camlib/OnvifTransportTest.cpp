// The ONVIF transport on its own (onvifc::HttpSession, onvifc::Client from the library's archive)
// against real peers on this process's own loopback addresses: a raw socket peer with canned
// answers, and camsim cameras that demand HTTP Digest or serve ONVIF over HTTPS.

#include "camlib/netsdk/OnvifCamera.h"
#include "camlib/netsdk/OnvifHttp.h"
#include "camlib/onvif/WsSecurity.h"
#include "tests/camlib/TestCertificate.h"
#include "tools/camsim/CamSimFleet.h"
#include "tools/camsim/OnvifDigest.h"
#include "tools/camsim/SimCamera.h"

#include <asio.hpp>
#include <openssl/evp.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <tuple>

namespace {

using Clock = std::chrono::steady_clock;
using onvifc::CallResult;
using onvifc::HttpError;

// "127.x.y." of this process (the formula of the library tests' TestNetPrefix): programs running
// side by side never share an address, and none is a demo's.
std::string OwnNet()
{
    // The second octet is 1 to 250 and never 0. For pid 1000 that gives 1+1000%250 = 1 and
    // (1000/250)%250 = 4, so the prefix is "127.1.4.".
    const unsigned pid = static_cast<unsigned>(getpid());
    return "127." + std::to_string(1 + pid % 250) + "." + std::to_string((pid / 250) % 250) + ".";
}

long long MsSince(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// A TCP peer that answers every request on a connection with the same bytes (none: it reads
// and stays silent), closing the connection after an answer that says "Connection: close".
class RawPeer {
public:
    // Binding port 0 lets the kernel choose a free port, which Url() reads back. The accept thread
    // starts in the constructor, so connections are taken as soon as the peer exists.
    explicit RawPeer(const std::string& ip) : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address_v4(ip), 0))
    {
        thread_ = std::thread([this] { Accept(); });
    }
    // stop_ is set first so the loops quit. Shutting down the acceptor's descriptor and each
    // socket's descriptor wakes the blocking accept and reads. sockets_ is walked under the lock
    // because Accept may be adding to it. links_ is joined only after thread_ has ended, so it no
    // longer grows.
    ~RawPeer()
    {
        stop_ = true;
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        {
            std::lock_guard lock(mutex_);
            for (auto& s : sockets_)
                ::shutdown(s->native_handle(), SHUT_RDWR);
        }
        thread_.join();
        for (auto& t : links_)
            t.join();
    }

    onvifc::Url Url() const
    {
        onvifc::Url u;
        u.host = acceptor_.local_endpoint().address().to_string();
        u.port = acceptor_.local_endpoint().port();
        u.path = "/onvif/device_service";
        return u;
    }
    // An empty answer makes the peer read every request and never reply. The new answer applies
    // from the next complete request on.
    void SetAnswer(std::string bytes)
    {
        std::lock_guard lock(mutex_);
        answer_ = std::move(bytes);
    }
    // Counts every connection ever accepted, including closed ones, because sockets_ is never
    // pruned.
    int Connections()
    {
        std::lock_guard lock(mutex_);
        return static_cast<int>(sockets_.size());
    }
    // A copy taken under the lock: every complete request from every connection, in the order they
    // were framed.
    std::vector<std::string> Requests()
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    // An accept error, such as the one the destructor's shutdown causes, or stop_ ends the loop.
    // The shared_ptr in sockets_ keeps each socket alive for its link thread, and each connection
    // is served on its own thread.
    void Accept()
    {
        while (!stop_) {
            auto s = std::make_shared<asio::ip::tcp::socket>(io_);
            asio::error_code ec;
            acceptor_.accept(*s, ec);
            if (ec || stop_)
                return;
            std::lock_guard lock(mutex_);
            sockets_.push_back(s);
            links_.emplace_back([this, s] { Serve(*s); });
        }
    }

    void Serve(asio::ip::tcp::socket& s)
    {
        std::string in;
        char buf[8192];
        asio::error_code ec;
        while (!stop_) {
            // Requests are framed by the header's end plus Content-Length, so several requests on
            // one kept-alive connection split correctly.
            const size_t head = in.find("\r\n\r\n");
            size_t need = std::string::npos;
            if (head != std::string::npos) {
                size_t length = 0;
                // Only these two spellings are matched. With no such header the body length is 0.
                // Both names are 16 characters long, hence cl + 16.
                for (const char* name : {"Content-Length: ", "content-length: "}) {
                    if (const size_t cl = in.find(name); cl != std::string::npos && cl < head)
                        length = std::stoul(in.substr(cl + 16));
                }
                // For example, "\r\n\r\n" found at offset 100 with Content-Length 87 makes need =
                // 100 + 4 + 87 = 191 bytes.
                need = head + 4 + length;
            }
            if (need == std::string::npos || in.size() < need) {
                // A read error or end of stream ends this connection's thread.
                const size_t n = s.read_some(asio::buffer(buf), ec);
                if (ec)
                    return;
                in.append(buf, n);
                continue;
            }
            std::string answer;
            {
                std::lock_guard lock(mutex_);
                // The request is logged and the answer is read under one lock, so each request
                // pairs with a single answer.
                requests_.push_back(in.substr(0, need));
                answer = answer_;
            }
            // Bytes past need belong to the next request and stay in the buffer.
            in.erase(0, need);
            if (answer.empty())
                continue; // silent: reads on, never answers
            asio::write(s, asio::buffer(answer), ec);
            // After an answer carrying "Connection: close", the client sees the stream end. The
            // "ends early" and "broken chunk" cases use this so that a short body leaves no more
            // bytes to wait for.
            if (ec || answer.find("Connection: close") != std::string::npos) {
                s.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
                return;
            }
        }
    }

    // io_ must come before acceptor_, because members are built in declaration order and the
    // acceptor is built on io_.
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string answer_;
    std::vector<std::shared_ptr<asio::ip::tcp::socket>> sockets_;
    std::vector<std::string> requests_;
    std::vector<std::thread> links_;
    std::thread thread_;
};

// The minimal request body. Its size is also used to check that a sent request ends in exactly
// these bytes.
const std::string kBody = "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body/></s:Envelope>";

// Each test runs on this process's own 127.x.y. prefix. TearDown resets the library's default TLS
// settings so that a policy set in one test does not carry into the next.
class OnvifTransportTest : public ::testing::Test {
protected:
    void TearDown() override { onvifc::SetDefaultTls({}); }
    std::string net_ = OwnNet();
};

TEST_F(OnvifTransportTest, AnswersAreFramedCappedOrRefusedWhole)
{
    // error is the transport's verdict, and status and body are what the reply holds after it. A
    // 500 is still HttpError::None, carrying its status and body, and every refusal leaves status
    // 0 and an empty body.
    struct Case {
        const char* what;
        std::string answer;
        HttpError error;
        int status;
        std::string body;
    } cases[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", HttpError::None, 200, "hello"},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=1\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
         HttpError::None, 200, "abcde"},
        {"continue first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         HttpError::None, 200, "ok"},
        {"error status", "HTTP/1.1 500 Oops\r\nContent-Length: 4\r\n\r\noops", HttpError::None, 500, "oops"},
        {"announced over the cap", "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'x'),
         HttpError::TooLarge, 0, ""},
        {"chunked over the cap",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" + std::string(2000, 'x') + "\r\n0\r\n\r\n",
         HttpError::TooLarge, 0, ""},
        {"ends early", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nabc", HttpError::Malformed, 0,
         ""},
        {"broken chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\nzz\r\nabc\r\n",
         HttpError::Malformed, 0, ""},
        {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\nConnection: close\r\n\r\n", HttpError::Malformed, 0, ""},
    };
    // Each case gets a fresh peer and session. The final 1024 caps the body, so 5000 bytes
    // announced up front and one 2000-byte chunk (hex 7d0) both exceed it. The chunk extension
    // ";x=1" and the 100 Continue preamble must be passed over.
    for (const Case& c : cases) {
        RawPeer peer(net_ + "10");
        peer.SetAnswer(c.answer);
        onvifc::HttpSession http(-1);
        onvifc::HttpReply reply;
        EXPECT_EQ(http.Post(peer.Url(), kBody, 2000, nullptr, reply, 1024), c.error) << c.what << ": " << http.Detail();
        EXPECT_EQ(reply.status, c.status) << c.what;
        EXPECT_EQ(reply.body, c.body) << c.what;
    }
}

TEST_F(OnvifTransportTest, OneConnectionPerCameraAndTheSoapRequestAsSent)
{
    RawPeer peer(net_ + "11");
    peer.SetAnswer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    onvifc::HttpSession http(-1);
    onvifc::HttpReply reply;
    // Three posts on one session go through a single connection, and a second session opens its
    // own, so the peer logs four requests on two connections.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(http.Post(peer.Url(), kBody, 2000, nullptr, reply), HttpError::None) << http.Detail();
    EXPECT_EQ(peer.Connections(), 1); // kept alive
    onvifc::HttpSession other(-1);
    ASSERT_EQ(other.Post(peer.Url(), kBody, 2000, nullptr, reply), HttpError::None);
    EXPECT_EQ(peer.Connections(), 2);

    const std::vector<std::string> requests = peer.Requests();
    ASSERT_EQ(requests.size(), 4U);
    const std::string& r = requests[0];
    // rfind with position 0 tests whether the request starts with this line.
    EXPECT_EQ(r.rfind("POST /onvif/device_service HTTP/1.1\r\n", 0), 0U) << r;
    EXPECT_NE(r.find("Content-Type: application/soap+xml; charset=utf-8\r\n"), std::string::npos);
    EXPECT_EQ(r.find("Expect:"), std::string::npos); // no 100-continue round
    EXPECT_EQ(r.find("Authorization:"), std::string::npos);
    EXPECT_EQ(r.substr(r.size() - kBody.size()), kBody);
}

TEST_F(OnvifTransportTest, ASilentCameraEndsWithTheCancelAtOnceOrTheTimeOut)
{
    RawPeer peer(net_ + "12");
    // A non-blocking eventfd is the session's cancel descriptor. Writing an 8-byte count of 1 to
    // it makes the descriptor readable.
    const int cancel = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(cancel, 0);
    onvifc::HttpSession http(cancel);
    onvifc::HttpReply reply;
    std::thread stopper([cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        const uint64_t one = 1;
        EXPECT_EQ(::write(cancel, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    });
    auto start = Clock::now();
    EXPECT_EQ(http.Post(peer.Url(), kBody, 10000, nullptr, reply), HttpError::Cancelled);
    const long long cancelled = MsSince(start);
    stopper.join();
    // The silent peer never answers, so only the cancel written after 150 ms can end this 10 s
    // call. The lower bound shows it did not end before the write.
    EXPECT_GE(cancelled, 140);
    EXPECT_LT(cancelled, 400); // the cancel, not a poll round of a second
    // Once cancelled, a session's calls end before they start.
    start = Clock::now();
    // The eventfd still holds its count, and the call is expected back almost at once.
    EXPECT_EQ(http.Post(peer.Url(), kBody, 10000, nullptr, reply), HttpError::Cancelled);
    EXPECT_LT(MsSince(start), 50);
    ::close(cancel);

    // This session gets -1 as its cancel descriptor, so only the 300 ms limit ends the call. The
    // upper bound allows for scheduling delay.
    onvifc::HttpSession timed(-1);
    start = Clock::now();
    EXPECT_EQ(timed.Post(peer.Url(), kBody, 300, nullptr, reply), HttpError::Timeout);
    const long long timedOut = MsSince(start);
    EXPECT_GE(timedOut, 290);
    EXPECT_LT(timedOut, 900);
    std::printf("cancel ended the call after %lld ms (cancel at 150), the 300 ms time-out after %lld ms\n", cancelled,
                timedOut);
}

TEST_F(OnvifTransportTest, NoPasswordEverGoesOutForABasicChallenge)
{
    RawPeer peer(net_ + "13");
    // Every request gets the same Basic challenge with an empty body.
    peer.SetAnswer("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"cam\"\r\nContent-Length: 0\r\n\r\n");
    onvifc::Client client(peer.Url().host, 2000, -1);
    client.SetLogin("admin", "580247");
    onvif::SoapMessage reply;
    EXPECT_EQ(client.Call(peer.Url(), "<tds:GetDeviceInformation/>", true, reply), CallResult::Unauthorized);
    EXPECT_FALSE(client.UsesDigest());
    const std::vector<std::string> requests = peer.Requests();
    // The Client is expected to give up after one try against a Basic challenge. The one request
    // holds a WS-Security PasswordDigest and neither an Authorization header nor the password in
    // plain text.
    ASSERT_EQ(requests.size(), 1U); // no second try
    EXPECT_EQ(requests[0].find("Authorization"), std::string::npos);
    EXPECT_EQ(requests[0].find("580247"), std::string::npos);
    EXPECT_NE(requests[0].find("PasswordDigest"), std::string::npos);
}

// ---- camsim's Digest check ----------------------------------------------------------------

std::string HexHash(const EVP_MD* md, const std::string& text)
{
    // EVP_MAX_MD_SIZE fits the digest of any algorithm. Each byte becomes two lowercase hex
    // digits, high nibble first, so 0xa5 becomes "a5".
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), out, &len, md, nullptr);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) {
        hex += kHex[out[i] >> 4];
        hex += kHex[out[i] & 15];
    }
    return hex;
}

// The field's value in a challenge: nonce="..." -> ...
std::string ChallengeField(const std::string& challenge, const std::string& name)
{
    // Looks for name=" and takes the text up to the next quote. For nonce="abc" the value starts 5
    // + 2 characters past the match. An empty string comes back when the field is absent.
    const size_t at = challenge.find(name + "=\"");
    if (at == std::string::npos)
        return {};
    const size_t from = at + name.size() + 2;
    return challenge.substr(from, challenge.find('"', from) - from);
}

TEST(OnvifDigestTest, OnlyAFreshRightAnswerToTheCamerasOwnChallengeGetsIn)
{
    for (const auto& [algorithm, hash, algorithmName] :
         {std::tuple{OnvifDigest::Algorithm::Md5, EVP_md5(), "MD5"},
          std::tuple{OnvifDigest::Algorithm::Sha256, EVP_sha256(), "SHA-256"}}) {
        // Plain copies: a lambda may not take structured bindings (clang before 16).
        const EVP_MD* md = hash;
        const std::string name = algorithmName;
        OnvifDigest digest(algorithm, "camsim");
        // The nonce must be 32 characters long, and opaque is echoed back in each answer.
        const std::string challenge = digest.Challenge(false);
        EXPECT_NE(challenge.find("qop=\"auth\""), std::string::npos) << challenge;
        EXPECT_NE(challenge.find("algorithm=" + name), std::string::npos) << challenge;
        const std::string nonce = ChallengeField(challenge, "nonce");
        const std::string opaque = ChallengeField(challenge, "opaque");
        ASSERT_EQ(nonce.size(), 32U);
        const std::string uri = "/onvif/device_service";
        // Builds a Digest Authorization header: HA1 = H(user:realm:password), HA2 = H(POST:uri),
        // and response = H(HA1:nonce:nc:cnonce:auth:HA2). The defaults give the right answer, so
        // each case changes a single field.
        auto answer = [&](const std::string& nc, const std::string& password = "580247",
                          const std::string& answerUri = "/onvif/device_service", const std::string& extra = "") {
            const std::string ha1 = HexHash(md, "admin:camsim:" + password);
            const std::string ha2 = HexHash(md, "POST:" + answerUri);
            const std::string response = HexHash(md, ha1 + ":" + nonce + ":" + nc + ":c0ffee:auth:" + ha2);
            return "Digest username=\"admin\", realm=\"camsim\", nonce=\"" + nonce + "\", uri=\"" + answerUri +
                   "\", algorithm=" + name + ", response=\"" + response + "\", qop=auth, nc=" + nc +
                   ", cnonce=\"c0ffee\", opaque=\"" + opaque + "\"" + extra;
        };
        using Check = OnvifDigest::Check;
        // The cases share one nonce and run in order, so the nonce counts matter. Reusing 00000001
        // is a replay and is refused, 00000002 is accepted, and the later cases use fresh counts 3
        // to 7, so each refusal comes from the field that case changes. "another nonce" swaps the
        // nonce's first four characters for ffff, and "right again" shows the earlier refusals
        // left the nonce usable.
        struct Case {
            const char* what;
            std::string authorization;
            std::string target;
            Check check;
        } cases[] = {
            {"none", "", uri, Check::Missing},
            {"Basic", "Basic YWRtaW46NTgwMjQ3", uri, Check::Refused},
            {"right", answer("00000001"), uri, Check::Ok},
            {"the same count again", answer("00000001"), uri, Check::Refused},
            {"a higher count", answer("00000002"), uri, Check::Ok},
            {"wrong password", answer("00000003", "580248"), uri, Check::Refused},
            {"for another URI", answer("00000004", "580247", "/onvif/ptz_service"), uri, Check::Refused},
            {"hashed user name", answer("00000005", "580247", uri, ", userhash=true"), uri, Check::Refused},
            {"another nonce", std::string(answer("00000006")).replace(answer("00000006").find(nonce), 4, "ffff"), uri,
             Check::Refused},
            {"right again", answer("00000007"), uri, Check::Ok},
        };
        for (const Case& c : cases)
            EXPECT_EQ(digest.Verify(c.authorization, "POST", c.target, "admin", "580247"), c.check)
                << name << ", " << c.what;
    }
    // The other algorithm's answer is no answer.
    OnvifDigest sha(OnvifDigest::Algorithm::Sha256, "camsim");
    // An MD5 response marked algorithm=MD5, given to a SHA-256 checker with that checker's own
    // nonce, must be refused.
    const std::string nonce = ChallengeField(sha.Challenge(false), "nonce");
    const std::string md5 = HexHash(EVP_md5(), HexHash(EVP_md5(), "admin:camsim:580247") + ":" + nonce +
                                                   ":00000001:c:auth:" + HexHash(EVP_md5(), "POST:/"));
    EXPECT_EQ(sha.Verify("Digest username=\"admin\", realm=\"camsim\", nonce=\"" + nonce +
                             "\", uri=\"/\", algorithm=MD5, response=\"" + md5 +
                             "\", qop=auth, nc=00000001, cnonce=\"c\"",
                         "POST", "/", "admin", "580247"),
              OnvifDigest::Check::Refused);
}

// ---- camsim cameras ---------------------------------------------------------------------

class OnvifCamsimTransportTest : public OnvifTransportTest {
protected:
    // A per-process temporary directory holds the certificates and keys that the tests write.
    void SetUp() override
    {
        dir_ = std::filesystem::temp_directory_path() / ("onvif-transport-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
    }
    // The fleet stops before the directory holding its certificate files is removed. The base
    // TearDown then resets the TLS default.
    void TearDown() override
    {
        if (fleet_)
            fleet_->Stop();
        std::filesystem::remove_all(dir_);
        OnvifTransportTest::TearDown();
    }

    // One ONVIF camera at .30 with this login check and, when cert is set, HTTPS.
    void Start(const std::string& auth, const std::string& cert = {}, const std::string& key = {})
    {
        // A running fleet is stopped first so that the new one can take the same ports 18090 and
        // 13712. The listener is then polled every 10 ms for up to 5 s.
        if (fleet_)
            fleet_->Stop();
        CamSimConfig c = MakeFleet(1, net_ + "30", false);
        c.rtsp = false;
        c.onvifPort = 18090;
        c.discoveryPort = 13712;
        c.discoveryMulticast = false;
        c.cameras[0].native = false;
        c.cameras[0].onvif = true;
        c.cameras[0].onvifAuth = auth;
        c.cameras[0].onvifCert = cert;
        c.cameras[0].onvifKey = key;
        fleet_ = std::make_unique<CamSimFleet>(c);
        fleet_->Start();
        const auto until = Clock::now() + std::chrono::seconds(5);
        while (!fleet_->Listening(0) && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(fleet_->Listening(0));
        // The device URL uses HTTPS exactly when a certificate was given.
        device_ = onvifc::Url{net_ + "30", 18090, "/onvif/device_service", !cert.empty()};
    }
    // Writes a self-signed certificate for ip, with its key beside it. Key only builds the path
    // for the same name, so Cert must run first.
    std::string Cert(const std::string& name, const std::string& ip)
    {
        const std::string cert = (dir_ / (name + ".crt")).string();
        EXPECT_TRUE(onviftest::WriteSelfSigned(ip, cert, (dir_ / (name + ".key")).string()));
        return cert;
    }
    std::string Key(const std::string& name) { return (dir_ / (name + ".key")).string(); }
    SimCamera& Camera() { return fleet_->Camera(0); }
    // ReadFacts by a new client made under this policy (kept in client_).
    CallResult FactsWith(const onvifc::TlsSettings& tls)
    {
        // The default is set before the client is made. The client is kept in client_ so that its
        // Detail() and pinned key can be read after the call.
        onvifc::SetDefaultTls(tls);
        client_ = std::make_unique<onvifc::Client>(device_.host, 2000, -1);
        client_->SetLogin("admin", "580247");
        onvifc::CameraFacts facts;
        return onvifc::ReadFacts(*client_, device_, facts);
    }

    std::filesystem::path dir_;
    std::unique_ptr<CamSimFleet> fleet_;
    onvifc::Url device_;
    std::unique_ptr<onvifc::Client> client_;
};

TEST_F(OnvifCamsimTransportTest, DigestCamerasGetDigestAfterOneChallengeAndRefuseTheWrongPassword)
{
    // Start restarts the camera for each algorithm, so its request counts begin at zero.
    for (const char* auth : {"digest", "digest-sha256"}) {
        Start(auth);
        onvifc::Client client(device_.host, 2000, -1);
        client.SetLogin("admin", "580247");
        onvifc::CameraFacts facts;
        ASSERT_EQ(onvifc::ReadFacts(client, device_, facts), CallResult::Ok) << auth << ": " << client.Detail();
        EXPECT_TRUE(client.UsesDigest()) << auth;
        EXPECT_EQ(facts.info.serial, "SIM000001");
        EXPECT_TRUE(facts.haveNet);
        EXPECT_EQ(Camera().OnvifRequests("GetDeviceInformation"), 1) << auth;
        // Only the token's 401: its challenge is kept on the handle, so the Digest retry and
        // every call after it carry the answer up front.
        const long refused = Camera().OnvifRequests("refused");
        // Exactly one refusal: the first request carries a UsernameToken and gets the 401 that
        // switches the client to Digest. The five later calls must add no refusals.
        EXPECT_EQ(refused, 1) << auth;
        onvif::SoapMessage reply;
        for (int i = 0; i < 5; ++i)
            ASSERT_EQ(client.Call(device_, "<tptz:GetPresets/>", true, reply), CallResult::Ok) << client.Detail();
        EXPECT_EQ(Camera().OnvifRequests("refused"), refused) << auth;

        // A second client with the wrong password still switches to Digest but gets Unauthorized.
        // The camera's GetDeviceInformation count stays at 1, because the refused request is not
        // counted.
        onvifc::Client wrong(device_.host, 2000, -1);
        wrong.SetLogin("admin", "580248");
        EXPECT_EQ(onvifc::ReadFacts(wrong, device_, facts), CallResult::Unauthorized) << auth;
        EXPECT_TRUE(wrong.UsesDigest());
        EXPECT_EQ(Camera().OnvifRequests("GetDeviceInformation"), 1) << auth;
    }
}

TEST_F(OnvifCamsimTransportTest, TokenCamerasNeverSeeDigestAndDigestCamerasNoToken)
{
    Start("token");
    onvifc::Client client(device_.host, 2000, -1);
    client.SetLogin("admin", "580247");
    onvifc::CameraFacts facts;
    ASSERT_EQ(onvifc::ReadFacts(client, device_, facts), CallResult::Ok) << client.Detail();
    EXPECT_FALSE(client.UsesDigest());
    EXPECT_EQ(Camera().OnvifRequests("refused"), 0);

    // A Digest camera takes no UsernameToken, however right.
    Start("digest");
    onvif::SoapMessage reply;
    onvifc::HttpSession http(-1);
    onvifc::HttpReply answer;
    // A raw session sends a correct WS-Security UsernameToken to the Digest camera. The expected
    // result is a 401 carrying a Digest challenge, while the unsecured GetSystemDateAndTime still
    // gets a 200.
    ASSERT_EQ(http.Post(device_,
                        onvif::Envelope("<tds:GetDeviceInformation/>",
                                        onvif::SecurityHeader("admin", "580247", std::time(nullptr))),
                        2000, nullptr, answer),
              HttpError::None);
    EXPECT_EQ(answer.status, 401);
    EXPECT_TRUE(answer.digestChallenge);
    // The open calls stay open.
    ASSERT_EQ(http.Post(device_, onvif::Envelope("<tds:GetSystemDateAndTime/>"), 2000, nullptr, answer),
              HttpError::None);
    EXPECT_EQ(answer.status, 200);
}

TEST_F(OnvifCamsimTransportTest, HttpsCertificatesAreJudgedByThePolicy)
{
    const std::string ip = net_ + "30";
    const std::string own = Cert("own", ip);
    // A valid certificate made for .99, so it fails under Verify only because it names the wrong
    // address.
    const std::string elsewhere = Cert("elsewhere", net_ + "99"); // names another address
    Start("token", own, Key("own"));
    using onvifc::TlsPolicy;
    struct Case {
        const char* what;
        onvifc::TlsSettings tls;
        CallResult result;
    } cases[] = {
        {"any", {TlsPolicy::Any, ""}, CallResult::Ok},
        {"trust-first", {TlsPolicy::TrustFirst, ""}, CallResult::Ok},
        {"verify, the system's CAs", {TlsPolicy::Verify, ""}, CallResult::Unauthorized},
        {"verify, the camera's own as CA", {TlsPolicy::Verify, own}, CallResult::Ok},
        {"verify, a CA naming another address", {TlsPolicy::Verify, elsewhere}, CallResult::Unauthorized},
    };
    for (const Case& c : cases) {
        // Comparing against the count taken before each case shows whether that case's request
        // reached the camera. Exactly one arrives on success and none on a refused certificate.
        const long before = Camera().OnvifRequests("GetDeviceInformation");
        EXPECT_EQ(FactsWith(c.tls), c.result) << c.what << ": " << client_->Detail();
        // A refused certificate: not a byte of a request, so no login either.
        EXPECT_EQ(Camera().OnvifRequests("GetDeviceInformation") - before, c.result == CallResult::Ok ? 1 : 0)
            << c.what;
        if (c.result != CallResult::Ok)
            EXPECT_NE(client_->Detail().find("certificate"), std::string::npos) << client_->Detail();
    }

    // Trust-first: the first key is pinned for the client's later connections; a camera that
    // comes back with another key is refused, a new client takes it.
    ASSERT_EQ(FactsWith({TlsPolicy::TrustFirst, ""}), CallResult::Ok);
    // The trust-first client is moved out of client_, so the later FactsWith calls build new
    // clients while this one keeps its pin.
    const std::unique_ptr<onvifc::Client> first = std::move(client_);
    EXPECT_EQ(first->PinnedKey().rfind("sha256//", 0), 0U);
    onvif::SoapMessage reply;
    onvifc::Url https;
    // Once on HTTPS, the client refuses an http service address and accepts the https one.
    EXPECT_FALSE(first->ServiceUrl("http://" + ip + ":18090/onvif/media_service", https)); // never a step down
    EXPECT_TRUE(first->ServiceUrl("https://" + ip + ":18090/onvif/media_service", https));
    // The camera restarts on the same address with a new key. The pinned client is refused with a
    // certificate detail, while a fresh trust-first client accepts the new key.
    Start("token", Cert("replaced", ip), Key("replaced"));
    EXPECT_EQ(first->Call(device_, "<tds:GetDeviceInformation/>", true, reply), CallResult::Unauthorized);
    EXPECT_NE(first->Detail().find("certificate"), std::string::npos) << first->Detail();
    EXPECT_EQ(FactsWith({TlsPolicy::TrustFirst, ""}), CallResult::Ok);
}

TEST_F(OnvifCamsimTransportTest, PlainHttpToAnHttpsCameraIsNoAnswer)
{
    Start("token", Cert("own", net_ + "30"), Key("own"));
    onvifc::Url plain = device_;
    plain.https = false;
    // A shorter 1000 ms limit is used, because the HTTPS port gives no HTTP answer.
    onvifc::Client client(device_.host, 1000, -1);
    client.SetLogin("admin", "580247");
    onvifc::CameraFacts facts;
    const CallResult r = onvifc::ReadFacts(client, plain, facts);
    // Either verdict is accepted. Either way, no GetDeviceInformation may have been counted by the
    // camera.
    EXPECT_TRUE(r == CallResult::Transport || r == CallResult::BadReply) << onvifc::CallResultText(r);
    EXPECT_EQ(Camera().OnvifRequests("GetDeviceInformation"), 0);
}

} // namespace
