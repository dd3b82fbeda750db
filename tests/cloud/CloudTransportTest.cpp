// The transport against the test cloud on loopback: exact request bytes, answers and errors.
#include "cloud/CCloudClient.h"
#include "cloud/CCloudService.h"
#include "cloud/CloudAnswer.h"
#include "cloud/CloudBodies.h"
#include "cloud/CloudPost.h"

#include "tests/support/ManualScheduler.h"
#include "tools/fakecloud/FakeCloud.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Runs the cloud request layer (CCloudClient with ReportDevice, LoginRequest and CloudPost, and
// the CCloudService wrapper) against an in-process FakeCloud on loopback and inspects what the
// fake recorded: header lines in order, bodies byte for byte, the converted answers and the
// results. A call returns 0 for any HTTP answer, -1 once the client's handle is used up, and -2
// for a transport or address failure, with the error text in answer. kId is the value every
// request must carry after Authorization: and as the login body's clientId. The last two tests
// drive the service, including its queued reports drained through a QueuePoster on this thread.
const char* kId = "3c1e7a90d2b84f65a0e9c47b18d2f6a3";

// Takes the UTF-8 literal's bytes unchanged as a std::string, so the canned answer goes out as
// UTF-8.
std::string Utf8(const char8_t* s)
{
    return reinterpret_cast<const char*>(s);
}

// A loopback port that nothing listens on.
int ClosedPort()
{
    // Binding to port 0 lets the kernel pick a free loopback port; getsockname reads it back and
    // closing the socket leaves nothing listening there.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// The header lines the station chose, without those libcurl adds for every request.
std::vector<std::string> StationHeaders(const FakeCloud::Request& r)
{
    std::vector<std::string> lines;
    for (const std::string& line : r.headerLines) {
        // rfind with position 0 matches only at the start, so this is a starts-with test; Host and
        // Content-Length change with the fake's address and the body size.
        if (line.rfind("Host:", 0) != 0 && line.rfind("Content-Length:", 0) != 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

class CloudTransport : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The quote in the password makes every successful login show that credentials survive
        // JSON escaping.
        cloud_.AddAccount("factory01", "pa\"ss");
        ASSERT_GT(cloud_.Start(), 0);
        // Tests that change baseUrl change only this copy, which each test function sets afresh.
        settings_.baseUrl = cloud_.BaseUrl();
    }

    int Report(const std::string& token, std::string& answer)
    {
        CCloudClient client(settings_, token);
        // A new client for every call, as a client serves one request; answer gets the reply or
        // the error text.
        return ReportDevice(client, "P2P-0001", "SN01", "UUID01", "8986", "", "QC-4G", answer);
    }

    std::string Login(const std::string& account, const std::string& password, int* result = nullptr)
    {
        // The token is irrelevant, since the login never sends the token header.
        CCloudClient client(settings_, "ignored");
        std::string answer;
        int r = LoginRequest(client, account, password, answer);
        if (result != nullptr) {
            *result = r;
        }
        return answer;
    }

    FakeCloud cloud_;
    CloudSettings settings_;
};

TEST_F(CloudTransport, HeadersAreExactAndInOrder)
{
    std::string answer;
    ASSERT_EQ(Report("tok-123", answer), 0);
    Login("factory01", "pa\"ss");
    CCloudClient noToken(settings_, "");
    ASSERT_EQ(ReportDevice(noToken, "a", "b", "c", "d", "e", "f", answer), 0);

    auto requests = cloud_.Requests();
    // In order: the report with tok-123, the login, and the report with an empty token.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].head.rfind("POST /api/partner/device/report HTTP/1.1\r\n", 0), 0u);
    const std::vector<std::string> common = {"Accept: */*,application/json", "Accept-Charset:UTF8",
                                             "Accept-Language: zh-cn;q=0.8,en;q=0.6,ja;q=0.4",
                                             "Content-Type:application/json", std::string("Authorization:") + kId};
    std::vector<std::string> report = common;
    report.push_back("CrvToken:tok-123");
    EXPECT_EQ(StationHeaders(requests[0]), report);

    // The login never carries the token header.
    EXPECT_EQ(requests[1].path, "/api/partner/account/login");
    EXPECT_EQ(StationHeaders(requests[1]), common);

    // Every other call does, also with an empty token.
    std::vector<std::string> empty = common;
    empty.push_back("CrvToken:");
    EXPECT_EQ(StationHeaders(requests[2]), empty);
}

TEST_F(CloudTransport, BodiesByteForByte)
{
    std::string answer;
    CCloudClient client(settings_, "t");
    ASSERT_EQ(ReportDevice(client, "ID\"1", "S\\N", "uu\nid", "", "001", "型号", answer), 0);
    Login("acc\"ount", "p\\w");

    auto requests = cloud_.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body, "{\"id\":\"ID\\\"1\",\"sn\":\"S\\\\N\",\"uuid\":\"uu\\nid\",\"iccid\":\"\","
                                "\"isolationId\":\"001\",\"oemModel\":\"型号\"}");
    // After the escaped credentials the login body carries fixed version and clientType fields,
    // kId as clientId, and the client secret, in this order.
    EXPECT_EQ(requests[1].body, std::string("{\"accountName\":\"acc\\\"ount\",\"password\":\"p\\\\w\","
                                            "\"version\":\"20260827\",\"clientType\":\"Benchmate\",\"clientId\":\"") +
                                    kId + "\",\"clientSecret\":\"9abefa17ba731bffac8fd5645fc11eb4\"}");

    // The escaped body is valid JSON and gives the values back byte for byte.
    Json::Value v;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    const std::string& body = requests[0].body;
    ASSERT_TRUE(reader->parse(body.data(), body.data() + body.size(), &v, nullptr));
    EXPECT_EQ(v["id"].asString(), "ID\"1");
    EXPECT_EQ(v["sn"].asString(), "S\\N");
    EXPECT_EQ(v["uuid"].asString(), "uu\nid");
    EXPECT_EQ(v["oemModel"].asString(), "型号");
    EXPECT_EQ(JsonEscape(std::string("\x01\t\x1f", 3)), "\\u0001\\t\\u001f");
}

TEST_F(CloudTransport, AnswersArriveAsGbk)
{
    cloud_.SetCannedAnswer(200, "application/json",
                           Utf8(u8"{\"success\":false,\"code\":2001,\"message\":\"设备已存在\"}"));
    std::string answer;
    ASSERT_EQ(Report("t", answer), 0);
    // The text sent as UTF-8 must come back equal to this literal in the file's own encoding.
    EXPECT_EQ(answer, "{\"success\":false,\"code\":2001,\"message\":\"设备已存在\"}");

    // Bytes that are not UTF-8 do not stop the conversion.
    cloud_.SetCannedAnswer(200, "application/json", "ok\xff\xfe!");
    ASSERT_EQ(Report("t", answer), 0);
    EXPECT_EQ(answer, "ok?"
                      "?!");

    cloud_.SetCannedAnswer(200, "application/json", "");
    // Seeding answer shows an empty reply replaces the old value instead of leaving it.
    answer = "old";
    ASSERT_EQ(Report("t", answer), 0);
    EXPECT_EQ(answer, "");
}

TEST_F(CloudTransport, ServerErrorPageIsAnAnswer)
{
    cloud_.SetFault(FakeCloud::Fault::ServerError);
    std::string answer;
    // An HTTP 500 is still an answer: the result is 0 and the error page is the text.
    EXPECT_EQ(Report("t", answer), 0);
    EXPECT_NE(answer.find("500 Internal Server Error"), std::string::npos);
}

TEST_F(CloudTransport, TransportErrorsGiveLibcurlText)
{
    std::string answer;
    // Nothing listens on this port, so the connection is refused and answer holds libcurl's own
    // text for that code.
    settings_.baseUrl = "http://127.0.0.1:" + std::to_string(ClosedPort());
    EXPECT_EQ(Report("t", answer), -2);
    EXPECT_EQ(answer, curl_easy_strerror(CURLE_COULDNT_CONNECT));

    settings_.baseUrl = cloud_.BaseUrl();
    // A 300 ms total limit against a 10 s delay makes libcurl stop with its timeout error.
    settings_.totalTimeoutMs = 300;
    cloud_.SetFault(FakeCloud::Fault::Slow, 10000);
    EXPECT_EQ(Report("t", answer), -2);
    EXPECT_EQ(answer, curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));

    // Only http and https: a file URL reads nothing.
    CCloudClient client(settings_, "t");
    EXPECT_EQ(CloudPost(client, "file:///etc/hostname", "", answer), -2);
    EXPECT_EQ(answer, curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL));
}

TEST_F(CloudTransport, HugeAnswerIsRefused)
{
    // One byte over kMaxCloudAnswerBytes is refused with a fixed message rather than libcurl text;
    // exactly the limit is accepted whole.
    cloud_.SetCannedAnswer(200, "application/json", std::string(kMaxCloudAnswerBytes + 1, 'x'));
    std::string answer;
    EXPECT_EQ(Report("t", answer), -2);
    EXPECT_EQ(answer, "云平台应答过大");

    cloud_.SetCannedAnswer(200, "application/json", std::string(kMaxCloudAnswerBytes, 'x'));
    EXPECT_EQ(Report("t", answer), 0);
    EXPECT_EQ(answer.size(), kMaxCloudAnswerBytes);
}

TEST_F(CloudTransport, CertificatesAreVerified)
{
    FakeCloud tls;
    // true starts the fake with TLS; the client does not accept its certificate, so the handshake
    // fails and the fake records no request.
    ASSERT_GT(tls.Start("127.0.0.1", 0, true), 0);
    settings_.baseUrl = tls.BaseUrl();
    std::string answer;
    EXPECT_EQ(Report("t", answer), -2);
    EXPECT_EQ(answer, curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION));
    EXPECT_TRUE(tls.Requests().empty());
}

TEST_F(CloudTransport, HandleServesOneCall)
{
    CCloudClient client(settings_, "t");
    std::string answer;
    ASSERT_EQ(ReportDevice(client, "a", "b", "c", "d", "e", "f", answer), 0);
    // After one call the handle is null: later calls of any kind return -1, leave answer untouched
    // and send nothing.
    EXPECT_EQ(client.Handle(), nullptr);
    answer = "kept";
    EXPECT_EQ(ReportDevice(client, "a", "b", "c", "d", "e", "f", answer), -1);
    EXPECT_EQ(LoginRequest(client, "a", "b", answer), -1);
    EXPECT_EQ(CloudPost(client, cloud_.BaseUrl() + kCloudReportPath, "{}", answer), -1);
    EXPECT_EQ(answer, "kept");
    EXPECT_EQ(cloud_.Requests().size(), 1u);
}

TEST_F(CloudTransport, BaseUrlIsCheckedBeforeSending)
{
    struct Case {
        const char* baseUrl;
        int result;
        const char* answer; // null: the call reaches the cloud
    };
    const std::string good = cloud_.BaseUrl();
    // Each bad address is refused before a handle is made: empty, no scheme, a scheme other than
    // http or https, no host, a space in the host, and a query.
    const Case cases[] = {
        {"", -2, "未设置云平台地址（config.ini [Cloud] BaseUrl）"},
        {"127.0.0.1:8080", -2, "云平台地址无效（config.ini [Cloud] BaseUrl）"},
        {"ftp://127.0.0.1", -2, "云平台地址无效（config.ini [Cloud] BaseUrl）"},
        {"http://", -2, "云平台地址无效（config.ini [Cloud] BaseUrl）"},
        {"http://host name", -2, "云平台地址无效（config.ini [Cloud] BaseUrl）"},
        {"http://127.0.0.1/?x=1", -2, "云平台地址无效（config.ini [Cloud] BaseUrl）"},
    };
    for (const Case& c : cases) {
        settings_.baseUrl = c.baseUrl;
        std::string answer;
        CCloudClient client(settings_, "t");
        EXPECT_EQ(ReportDevice(client, "a", "b", "c", "d", "e", "f", answer), c.result) << c.baseUrl;
        EXPECT_EQ(answer, c.answer) << c.baseUrl;
        EXPECT_EQ(client.Handle(), nullptr);
    }
    EXPECT_TRUE(cloud_.Requests().empty());

    // A trailing slash is allowed and still yields exactly kCloudLoginPath as the request path.
    settings_.baseUrl = good + "/";
    std::string answer;
    int result = 0;
    Login("factory01", "pa\"ss", &result);
    EXPECT_EQ(result, 0);
    ASSERT_EQ(cloud_.Requests().size(), 1u);
    EXPECT_EQ(cloud_.Requests()[0].path, kCloudLoginPath);
}

// The service the station keeps: each call reads the token as it is at that moment.
TEST_F(CloudTransport, ServiceReportsWithTheTokenOfTheMoment)
{
    std::string token;
    // token is a local the service reads on each call, so assigning it below changes what the next
    // report sends.
    CCloudService service(settings_, token);
    DeviceReportValues v{"P2P-9", "SN9", "U9", "8986", "001", "QC-4G"};
    std::string answer;
    ASSERT_EQ(service.ReportDevice(v, answer), 0);
    // With an empty token the fake answers 100000004, its code for a token it never issued.
    EXPECT_EQ(ParseCloudAnswer(answer).code, 100000004);

    ASSERT_EQ(service.Login("factory01", "pa\"ss", answer), 0);
    LoginOutcome login = EvaluateLogin(0, answer);
    ASSERT_TRUE(login.loggedIn);
    token = login.accessToken;
    ASSERT_EQ(service.ReportDevice(v, answer), 0);
    EXPECT_TRUE(ParseCloudAnswer(answer).success);
    // The fake keeps only accepted reports, so the refused first one is not counted.
    ASSERT_EQ(cloud_.Reports().size(), 1u);
    EXPECT_EQ(cloud_.Reports()[0], "{\"id\":\"P2P-9\",\"sn\":\"SN9\",\"uuid\":\"U9\",\"iccid\":\"8986\","
                                   "\"isolationId\":\"001\",\"oemModel\":\"QC-4G\"}");
    EXPECT_EQ(StationHeaders(cloud_.Requests().back()).back(), "CrvToken:" + token);
}

// Reports queued with the service run one after another on its worker and come back through the
// poster; a cancel drops those not begun and ends the one under way, and the worker goes on.
TEST_F(CloudTransport, QueuedReportsRunInOrderAndACancelEndsThem)
{
    std::string token;
    CCloudService service(settings_, token);
    std::string answer;
    ASSERT_EQ(service.Login("factory01", "pa\"ss", answer), 0);
    token = EvaluateLogin(0, answer).accessToken;
    QueuePoster poster;
    std::vector<std::string> done; // sn and result, in the order they came back
    // sn is captured by value so each callback still has it when it runs later on this thread.
    auto queue = [&](const std::string& sn) {
        service.QueueReport(DeviceReportValues{"P2P-" + sn, sn, "U", "8986", "", "QC-4G"}, poster,
                            [&done, sn](int result, const std::string& a) {
                                done.push_back(sn + (result == 0 && ParseCloudAnswer(a).success ? " ok" : " failed"));
                            });
    };
    // Callbacks run only inside poster.Drain, so this loop drains and sleeps until n results or
    // the time limit.
    auto drainUntil = [&](size_t n, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (done.size() < n && std::chrono::steady_clock::now() < end) {
            poster.Drain();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return done.size() >= n;
    };

    // Each request now waits 300 ms at the fake, so none has finished when Pending is checked.
    cloud_.SetFault(FakeCloud::Fault::Slow, 300);
    for (const char* sn : {"SN1", "SN2", "SN3"}) {
        queue(sn);
    }
    EXPECT_EQ(poster.Pending(), 0u); // nothing is answered on the caller's thread
    ASSERT_TRUE(drainUntil(3, std::chrono::seconds(10)));
    EXPECT_EQ(done, (std::vector<std::string>{"SN1 ok", "SN2 ok", "SN3 ok"}));
    ASSERT_EQ(cloud_.Reports().size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_NE(cloud_.Reports()[i].find("\"sn\":\"SN" + std::to_string(i + 1) + "\""), std::string::npos);
    }

    done.clear();
    cloud_.SetFault(FakeCloud::Fault::Slow, 30000);
    queue("SN4");
    queue("SN5");
    // Login and SN1 to SN3 made four requests, so a fifth means SN4 has reached the fake.
    while (cloud_.Requests().size() < 5) { // SN4 is under way
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    service.CancelReports();
    cloud_.SetFault(FakeCloud::Fault::None);
    queue("SN6");
    ASSERT_TRUE(drainUntil(1, std::chrono::seconds(3))); // not after SN4's 30 s
    // A last wait and drain so any callback SN4 or SN5 might still deliver would show up in done.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    poster.Drain();
    EXPECT_EQ(done, (std::vector<std::string>{"SN6 ok"}));
    EXPECT_EQ(cloud_.Requests().size(), 6u); // SN5 was never sent
}

} // namespace
