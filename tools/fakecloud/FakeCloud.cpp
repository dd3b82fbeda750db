/*
 * Runs a real HTTP or HTTPS server on a background thread that imitates a cloud's login and
 * device-report API, plus control paths that change its behaviour while it runs. Each request from
 * cpp-httplib is turned into a Request record and passed to Handle. Over plain HTTP a
 * RecordingStream captures the raw bytes, so the header lines keep their order. Handle records the
 * request, applies any canned answer or fault, then dispatches to login or report. All mutable
 * state (accounts, client credentials, fault, issued tokens, records) is shared between the server
 * thread and callers under mutex_. Start must run before any request arrives, and Stop wakes
 * held-back handlers before joining the thread.
 */
#include "tools/fakecloud/FakeCloud.h"

#include <httplib.h>
#include <json/json.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <chrono>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The raw bytes of the request being handled on this thread (null over TLS): the test
// checks header lines and their order, which the parsed request no longer has.
thread_local const std::string* t_rawRequest = nullptr;

// A connection's socket as cpp-httplib's stream, keeping a copy of every byte read.
class RecordingStream : public httplib::Stream {
public:
    explicit RecordingStream(int sock) : sock_(sock) {}

    // Both waits poll for up to 5000 ms, so a read or write on a silent socket fails with -1 after
    // five seconds instead of blocking forever.
    bool is_readable() const override { return Wait(POLLIN); }
    bool is_writable() const override { return Wait(POLLOUT); }
    ssize_t read(char* ptr, size_t size) override
    {
        if (!is_readable()) {
            return -1;
        }
        // Only positive counts are appended, so raw_ holds exactly the bytes cpp-httplib consumed,
        // in arrival order.
        ssize_t n = ::recv(sock_, ptr, size, 0);
        if (n > 0) {
            raw_.append(ptr, static_cast<size_t>(n));
        }
        return n;
    }
    ssize_t write(const char* ptr, size_t size) override
    {
        if (!is_writable()) {
            return -1;
        }
        // MSG_NOSIGNAL makes a send to a peer that has closed return an error instead of raising
        // SIGPIPE in the process.
        return ::send(sock_, ptr, size, MSG_NOSIGNAL);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { Address(false, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { Address(true, ip, port); }
    socket_t socket() const override { return sock_; }

    const std::string& Raw() const { return raw_; }

private:
    bool Wait(short events) const
    {
        pollfd p{sock_, events, 0};
        return ::poll(&p, 1, 5000) > 0;
    }
    // Fills only IPv4 addresses; on a failed call or another family it leaves an empty ip and port
    // 0.
    void Address(bool local, std::string& ip, int& port) const
    {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        int r = local ? ::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len)
                      : ::getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len);
        ip.clear();
        port = 0;
        if (r != 0 || addr.ss_family != AF_INET) {
            return;
        }
        const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
        char buf[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
        ip = buf;
        port = ntohs(in->sin_port);
    }

    int sock_;
    std::string raw_;
};

// One request per connection, read through a RecordingStream.
class RecordingServer : public httplib::Server {
private:
    // Handles a single request on the socket, then shuts it down and closes it, so the recorded
    // bytes belong to that one request.
    bool process_and_close_socket(socket_t sock) override
    {
        RecordingStream stream(sock);
        // Set before process_request because the route handler runs on this same thread inside
        // that call and reads the pointer there; it is cleared afterwards because the stream dies
        // at the end of this scope.
        t_rawRequest = &stream.Raw();
        bool closed = false;
        bool ok = process_request(stream, true, closed, [](httplib::Request&) {});
        t_rawRequest = nullptr;
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return ok;
    }
};

std::string ToJson(const Json::Value& v)
{
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    return Json::writeString(b, v);
}

// Builds the error shape {"success":false,"code":N,"message":"..."} shared by every failing
// answer.
std::string Failure(long long code, const char* message)
{
    Json::Value v(Json::objectValue);
    v["success"] = false;
    v["code"] = static_cast<Json::Int64>(code);
    v["message"] = message;
    return ToJson(v);
}

// False on a syntax error, on a parser exception, and on valid JSON that is not an object, such as
// "[1]" or "3".
bool ParseObject(const std::string& text, Json::Value& out)
{
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    std::string errors;
    try {
        return reader->parse(text.data(), text.data() + text.size(), &out, &errors) && out.isObject();
    } catch (const std::exception&) {
        return false;
    }
}

// A missing member or one that is not a string yields an empty string.
std::string StringMember(const Json::Value& obj, const char* key)
{
    const Json::Value& v = obj[key];
    return v.isString() ? v.asString() : std::string();
}

// The value of the first header line with this name (compared without case), or null.
const std::string* HeaderValue(const FakeCloud::Request& r, const std::string& name, std::string& value)
{
    // A line matches only when its colon sits right after the name, so "Authorization : x" is
    // never found. Example: for "authorization:  abc" and the name "Authorization", the colon is
    // at 13, which equals the name length, the case-folded names are equal, and the value skips
    // the blanks to give "abc".
    for (const std::string& line : r.headerLines) {
        size_t colon = line.find(':');
        if (colon == std::string::npos || colon != name.size()) {
            continue;
        }
        bool same = true;
        for (size_t i = 0; i < colon && same; ++i) {
            same =
                std::tolower(static_cast<unsigned char>(line[i])) == std::tolower(static_cast<unsigned char>(name[i]));
        }
        if (same) {
            size_t v = line.find_first_not_of(" \t", colon + 1);
            value = v == std::string::npos ? std::string() : line.substr(v);
            // Returning a pointer lets callers tell an absent header (null) from a present but
            // empty one.
            return &value;
        }
    }
    return nullptr;
}

// Builds 32 lowercase hex digits from a per-thread Mersenne Twister seeded once per thread from
// random_device.
std::string NewToken()
{
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char* hex = "0123456789abcdef";
    std::string t;
    for (int i = 0; i < 32; ++i) {
        // The low four bits of each draw pick one digit.
        t += hex[rng() & 15];
    }
    return t;
}

FakeCloud::Request FromHttplib(const httplib::Request& req)
{
    FakeCloud::Request r;
    r.path = req.path;
    r.body = req.body;
    // On TLS t_rawRequest is null, so raw stays empty and the else branch rebuilds the head.
    std::string raw = t_rawRequest != nullptr ? *t_rawRequest : std::string();
    size_t end = raw.find("\r\n\r\n");
    if (end != std::string::npos) {
        // end + 2 keeps the CR LF that ends the last header line but drops the blank line.
        r.head = raw.substr(0, end + 2);
        // Skips the request line; every later find succeeds because head always ends in CR LF.
        // Example: "POST /x HTTP/1.1\r\nA: 1\r\n\r\n" gives the head "POST /x HTTP/1.1\r\nA:
        // 1\r\n" and the header lines ["A: 1"].
        size_t pos = r.head.find("\r\n") + 2;
        while (pos < r.head.size()) {
            size_t nl = r.head.find("\r\n", pos);
            r.headerLines.push_back(r.head.substr(pos, nl - pos));
            pos = nl + 2;
        }
    } else {
        // Over TLS the raw bytes are not at hand: rebuild the lines (order not kept).
        r.head = req.method + " " + req.target + " " + req.version + "\r\n";
        for (const auto& [name, value] : req.headers) {
            // cpp-httplib stores the connection addresses among the headers; skipping them keeps
            // the list to what the client sent.
            if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") {
                continue;
            }
            r.headerLines.push_back(name + ": " + value);
            r.head += r.headerLines.back() + "\r\n";
        }
    }
    return r;
}

// A self-signed certificate for 127.0.0.1, valid for a day.
bool MakeCertificate(X509*& cert, EVP_PKEY*& key)
{
    // The caller frees both cert and key whether or not this succeeds.
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    if (key == nullptr || cert == nullptr) {
        return false;
    }
    // Version numbers are zero-based here, so 2 means an X.509 v3 certificate.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    // 86400 seconds is one day from now.
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // Issuer equals subject, which makes the certificate self-signed with its own key.
    X509_set_issuer_name(cert, name);
    return X509_sign(cert, key, EVP_sha256()) > 0;
}

} // namespace

FakeCloud::FakeCloud() = default;

// Stop joins the server thread before the members it uses are destroyed.
FakeCloud::~FakeCloud()
{
    Stop();
}

void FakeCloud::AddAccount(const std::string& name, const std::string& password)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A repeated name overwrites the earlier password.
    accounts_[name] = password;
}

// Splits at the first '=', so "cam01=pw=1" gives the name "cam01" and the password "pw=1". The
// count includes repeated names even though they overwrite.
int FakeCloud::LoadAccounts(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return -1;
    }
    int count = 0;
    std::string line;
    while (std::getline(in, line)) {
        // Strips the CR of CR LF files so that it does not end up in the password.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        size_t eq = line.find('=');
        // eq == 0 skips lines with an empty name, such as "=secret".
        if (line.empty() || line[0] == '#' || eq == std::string::npos || eq == 0) {
            continue;
        }
        AddAccount(line.substr(0, eq), line.substr(eq + 1));
        ++count;
    }
    return count;
}

void FakeCloud::SetClient(const std::string& clientId, const std::string& clientSecret)
{
    std::lock_guard<std::mutex> lock(mutex_);
    clientId_ = clientId;
    clientSecret_ = clientSecret;
}

void FakeCloud::SetFault(Fault fault, int slowMs)
{
    std::lock_guard<std::mutex> lock(mutex_);
    fault_ = fault;
    // slowMs is stored even when the fault is not Slow and takes effect only once Slow is set.
    slowMs_ = slowMs;
}

void FakeCloud::SetCannedAnswer(int status, const std::string& contentType, const std::string& body)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The canned answer replaces every non-control answer; only the Slow delay still applies to
    // it.
    canned_ = true;
    cannedAnswer_ = Answer{status, contentType, body};
}

void FakeCloud::ClearCannedAnswer()
{
    std::lock_guard<std::mutex> lock(mutex_);
    canned_ = false;
}

void FakeCloud::SetReportFile(const std::string& path)
{
    std::lock_guard<std::mutex> lock(mutex_);
    reportFile_ = path;
}

bool FakeCloud::ParseFault(const std::string& name, Fault& fault)
{
    static const std::map<std::string, Fault> names = {{"none", Fault::None},
                                                       {"expired", Fault::ExpiredLogin},
                                                       {"500", Fault::ServerError},
                                                       {"notjson", Fault::NotJson},
                                                       {"slow", Fault::Slow}};
    // An unknown name returns false and leaves fault untouched.
    auto it = names.find(name);
    if (it == names.end()) {
        return false;
    }
    fault = it->second;
    return true;
}

int FakeCloud::Start(const std::string& host, int port, bool tls)
{
    // Stop first, so calling Start again replaces a running server rather than leaking it.
    Stop();
    if (tls) {
        X509* cert = nullptr;
        EVP_PKEY* key = nullptr;
        bool made = MakeCertificate(cert, key);
        if (made) {
            server_ = std::make_unique<httplib::SSLServer>(cert, key);
        }
        X509_free(cert);
        EVP_PKEY_free(key);
        // With !made true the || short-circuits, so server_ is not dereferenced while it is still
        // null.
        if (!made || !server_->is_valid()) {
            server_.reset();
            return -1;
        }
    } else {
        server_ = std::make_unique<RecordingServer>();
    }
    // Every route goes through Handle, which returns status, content type and body in one Answer.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        Answer a = Handle(FromHttplib(req));
        res.status = a.status;
        res.set_content(a.body, a.contentType.c_str());
    };
    // POST reaches any path, but GET reaches only the control paths, so a GET on an API path gets
    // cpp-httplib's own 404.
    server_->Post(R"(/.*)", handler);
    server_->Get(R"(/fakecloud/.*)", handler);

    if (port == 0) {
        // bind_to_any_port returns the port the system picked, or a value of zero or less on
        // failure, which the check below catches.
        port = server_->bind_to_any_port(host);
    } else if (!server_->bind_to_port(host, port)) {
        port = -1;
    }
    if (port <= 0) {
        server_.reset();
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Reset so that HoldBack waits again after a Stop followed by a Start.
        stopping_ = false;
    }
    host_ = host;
    port_ = port;
    tls_ = tls;
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only ends a server that is already running.
    for (int i = 0; i < 500 && !server_->is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return port_;
}

// The order matters: setting stopping_ and notifying makes handlers stuck in HoldBack return at
// once, so server_->stop() and join do not wait out slowMs.
void FakeCloud::Stop()
{
    if (!server_) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    server_->stop();
    if (thread_.joinable()) {
        thread_.join();
    }
    server_.reset();
    // After Stop, BaseUrl shows port -1.
    port_ = -1;
}

std::string FakeCloud::BaseUrl() const
{
    return std::string(tls_ ? "https://" : "http://") + host_ + ":" + std::to_string(port_);
}

std::vector<FakeCloud::Request> FakeCloud::Requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy taken under the lock, so the caller can read it while the server keeps
    // appending.
    return requests_;
}

std::vector<std::string> FakeCloud::Reports() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
}

std::vector<std::string> FakeCloud::Tokens() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return tokens_;
}

void FakeCloud::ForgetTokens()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Reports carrying a token issued earlier are then refused with code 100000004.
    tokens_.clear();
}

void FakeCloud::HoldBack(int ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // wait_for releases mutex_ while waiting, so other handlers and setters keep working during
    // the delay.
    wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

FakeCloud::Answer FakeCloud::Handle(const Request& request)
{
    // Control paths are neither recorded nor subject to faults or canned answers, so a test can
    // always switch a fault off.
    if (request.path.rfind("/fakecloud/", 0) == 0) {
        return HandleControl(request);
    }
    Fault fault;
    int slowMs;
    bool canned;
    Answer cannedAnswer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
        fault = fault_;
        slowMs = slowMs_;
        canned = canned_;
        cannedAnswer = cannedAnswer_;
    }
    if (canned) { // held back too when the cloud is slow
        if (fault == Fault::Slow) {
            HoldBack(slowMs);
        }
        return cannedAnswer;
    }
    // ExpiredLogin and None fall through to normal handling; ExpiredLogin is applied inside
    // HandleReport.
    switch (fault) {
    case Fault::ServerError:
        return Answer{500, "text/html",
                      "<html><head><title>500 Internal Server Error</title></head>"
                      "<body><h1>500 Internal Server Error</h1></body></html>"};
    case Fault::NotJson:
        return Answer{200, "text/html", "<html><body>OK</body></html>"};
    // After the delay the request is handled normally.
    case Fault::Slow:
        HoldBack(slowMs);
        break;
    default:
        break;
    }
    if (request.path == "/api/partner/account/login") {
        return HandleLogin(request);
    }
    if (request.path == "/api/partner/device/report") {
        return HandleReport(request);
    }
    // Any other POST path gets a JSON 404 in the same error shape.
    return Answer{404, "application/json;charset=UTF-8", Failure(404, "接口不存在")};
}

// Checks in order: the body must be a JSON object (HTTP 400); then the Authorization header and
// the body's clientId must equal clientId_ and clientSecret must match (code 100000002); then the
// account name and password (code 100000001). Only a full match issues a new token.
FakeCloud::Answer FakeCloud::HandleLogin(const Request& request)
{
    Json::Value body;
    if (!ParseObject(request.body, body)) {
        return Answer{400, "application/json;charset=UTF-8", Failure(100000003, "参数错误")};
    }
    std::string auth;
    // An absent header leaves auth empty.
    HeaderValue(request, "Authorization", auth);
    std::lock_guard<std::mutex> lock(mutex_);
    if (auth != clientId_ || StringMember(body, "clientId") != clientId_ ||
        StringMember(body, "clientSecret") != clientSecret_) {
        return Answer{200, "application/json;charset=UTF-8", Failure(100000002, "客户端认证失败")};
    }
    auto it = accounts_.find(StringMember(body, "accountName"));
    if (it == accounts_.end() || it->second != StringMember(body, "password") || !body["password"].isString()) {
        return Answer{200, "application/json;charset=UTF-8", Failure(100000001, "账号或密码错误")};
    }
    std::string token = NewToken();
    // Tokens are kept in issue order and checked by HandleReport.
    tokens_.push_back(token);
    Json::Value v(Json::objectValue);
    v["success"] = true;
    v["code"] = 0;
    v["message"] = "登录成功";
    v["data"]["accessToken"] = token;
    return Answer{200, "application/json;charset=UTF-8", ToJson(v)};
}

// Checks in order: Authorization against clientId_ (100000002), the ExpiredLogin fault
// (100000005), a CrvToken equal to an issued token (100000004), then six string fields
// (100000003). A body that is not JSON is therefore reported only after the auth and token checks
// pass.
FakeCloud::Answer FakeCloud::HandleReport(const Request& request)
{
    std::string auth;
    std::string token;
    HeaderValue(request, "Authorization", auth);
    bool hasToken = HeaderValue(request, "CrvToken", token) != nullptr;
    Json::Value body;
    bool parsed = ParseObject(request.body, body);
    std::lock_guard<std::mutex> lock(mutex_);
    if (auth != clientId_) {
        return Answer{200, "application/json;charset=UTF-8", Failure(100000002, "客户端认证失败")};
    }
    if (fault_ == Fault::ExpiredLogin) {
        return Answer{200, "application/json;charset=UTF-8", Failure(100000005, "登录已过期")};
    }
    bool known = false;
    for (const std::string& t : tokens_) {
        // Without a CrvToken header, known stays false whatever tokens exist.
        known = known || (hasToken && t == token);
    }
    if (!known) {
        return Answer{200, "application/json;charset=UTF-8", Failure(100000004, "登录已过期")};
    }
    // Each of these six members must be present and be a string.
    for (const char* key : {"id", "sn", "uuid", "iccid", "isolationId", "oemModel"}) {
        if (!parsed || !body[key].isString()) {
            return Answer{200, "application/json;charset=UTF-8", Failure(100000003, "参数错误")};
        }
    }
    reports_.push_back(request.body);
    // The file is reopened for each accepted report and gets one body per line.
    if (!reportFile_.empty()) {
        std::ofstream out(reportFile_, std::ios::binary | std::ios::app);
        out << request.body << '\n';
    }
    Json::Value v(Json::objectValue);
    v["success"] = true;
    v["code"] = 0;
    v["message"] = "上报成功";
    return Answer{200, "application/json;charset=UTF-8", ToJson(v)};
}

FakeCloud::Answer FakeCloud::HandleControl(const Request& request)
{
    if (request.path == "/fakecloud/reports") {
        // Lists the accepted bodies as JSON strings, in the order they were accepted.
        Json::Value list(Json::arrayValue);
        for (const std::string& r : Reports()) {
            list.append(r);
        }
        return Answer{200, "application/json;charset=UTF-8", ToJson(list)};
    }
    if (request.path == "/fakecloud/fault") {
        // Body: a fault name, optionally followed by the hold-back in ms ("slow 5000").
        std::string name = request.body.substr(0, request.body.find(' '));
        int ms = 3000;
        if (name.size() < request.body.size()) {
            ms = std::atoi(request.body.c_str() + name.size() + 1);
        }
        Fault fault;
        if (!ParseFault(name, fault)) {
            // On an unknown name the current fault stays as it was.
            return Answer{400, "text/plain", "unknown fault\n"};
        }
        SetFault(fault, ms);
        return Answer{200, "text/plain", "ok\n"};
    }
    return Answer{404, "text/plain", "not found\n"};
}
