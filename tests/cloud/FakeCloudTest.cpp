// The test cloud itself (in process and as a program), and the station's start-up flag that
// skips the login.
#include "app/ChildProcess.h"
#include "cloud/CCloudClient.h"
#include "cloud/CloudAnswer.h"
#include "cloud/CloudPost.h"
#include "tests/support/TempDir.h"

#include "tools/fakecloud/FakeCloud.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

namespace {

// Exercises FakeCloud itself: account files, login checks on password and client secret, issued
// tokens, report acceptance and its switchable faults, first in process and then as a separate
// program steered over HTTP. CloudCalls wraps the request layer so each call uses a new
// CCloudClient, expects a transport result of 0 and parses or returns the answer. The last test
// starts the station program with --no-login under an offscreen Qt platform and watches its debug
// log.
class CloudCalls {
public:
    explicit CloudCalls(std::string baseUrl) { settings_.baseUrl = std::move(baseUrl); }

    CloudAnswer Login(const std::string& account, const std::string& password)
    {
        CCloudClient client(settings_, "");
        std::string answer;
        EXPECT_EQ(LoginRequest(client, account, password, answer), 0);
        return ParseCloudAnswer(answer);
    }
    CloudAnswer Report(const std::string& token, const std::string& sn)
    {
        CCloudClient client(settings_, token);
        std::string answer;
        EXPECT_EQ(ReportDevice(client, "P2P-1", sn, "U1", "8986001", "001", "QC-4G", answer), 0);
        return ParseCloudAnswer(answer);
    }
    std::string Post(const std::string& path, const std::string& body)
    {
        CCloudClient client(settings_, "");
        std::string answer;
        EXPECT_EQ(CloudPost(client, settings_.baseUrl + path, body, answer), 0);
        return answer;
    }

    CloudSettings settings_;
};

TEST(FakeCloud, AccountsTokensAndFaults)
{
    TempDir dir;
    // The comment and blank lines are skipped, CRLF endings are accepted and only the first '='
    // splits a line, so factory02's password is pw=2 and two accounts load.
    WriteFileBytes(dir / "accounts.txt", "# name=password\r\nfactory01=pw1\r\n\r\nfactory02=pw=2\r\n");
    FakeCloud cloud;
    EXPECT_EQ(cloud.LoadAccounts(dir / "accounts.txt"), 2);
    // A file that cannot be read gives -1.
    EXPECT_EQ(cloud.LoadAccounts(dir / "missing.txt"), -1);
    ASSERT_GT(cloud.Start(), 0);
    CloudCalls calls(cloud.BaseUrl());

    CloudAnswer wrong = calls.Login("factory01", "pw2");
    EXPECT_FALSE(wrong.success);
    EXPECT_EQ(wrong.code, 100000001);
    EXPECT_EQ(wrong.message, "账号或密码错误");

    // A wrong client secret gets its own code, 100000002, distinct from a wrong password.
    calls.settings_.clientSecret = "0000";
    EXPECT_EQ(calls.Login("factory01", "pw1").code, 100000002);
    calls.settings_.clientSecret = CloudSettings::kDefaultClientSecret;

    CloudAnswer ok = calls.Login("factory02", "pw=2");
    EXPECT_TRUE(ok.success);
    // Only the successful login issued a token, so there is exactly one.
    ASSERT_EQ(cloud.Tokens().size(), 1u);
    EXPECT_EQ(ok.accessToken, cloud.Tokens()[0]);

    EXPECT_TRUE(calls.Report(ok.accessToken, "SN1").success);
    EXPECT_EQ(calls.Report("not-issued", "SN2").code, 100000004);
    cloud.SetFault(FakeCloud::Fault::ExpiredLogin);
    // While ExpiredLogin is set even an issued token gets 100000005; after ForgetTokens it counts
    // as never issued.
    EXPECT_EQ(calls.Report(ok.accessToken, "SN3").code, 100000005);
    cloud.SetFault(FakeCloud::Fault::None);
    cloud.ForgetTokens();
    EXPECT_EQ(calls.Report(ok.accessToken, "SN4").code, 100000004);
    // Of four reports only SN1 was accepted, so only it is stored.
    ASSERT_EQ(cloud.Reports().size(), 1u);
    EXPECT_NE(cloud.Reports()[0].find("\"sn\":\"SN1\""), std::string::npos);

    cloud.SetFault(FakeCloud::Fault::NotJson);
    // NotJson still answers with status 0 at the transport, but with an HTML body.
    EXPECT_EQ(calls.Post("/api/partner/device/report", "{}"), "<html><body>OK</body></html>");
}

TEST(FakeCloud, RunsAsAProgram)
{
    TempDir dir;
    WriteFileBytes(dir / "accounts.txt", "factory01=pw1\n");
    CChildProcess program;
    ASSERT_TRUE(program.Start({FAKECLOUD_PROGRAM, "--accounts", dir / "accounts.txt", "--reports", dir / "reports.txt"},
                              {.output = ChildStream::Pipe, .error = ChildStream::Inherit}));
    const std::string listening = "fakecloud listening on ";
    std::string line;
    // Waits up to 10 s per output line for the listening line; its last word is the base URL.
    while (program.ReadLine(line, 10000) && line.find(listening) == std::string::npos) {
    }
    ASSERT_NE(line.find(listening), std::string::npos) << line;
    CloudCalls calls(line.substr(line.rfind(' ') + 1));

    CloudAnswer login = calls.Login("factory01", "pw1");
    ASSERT_TRUE(login.success);
    EXPECT_TRUE(calls.Report(login.accessToken, "SN1").success);
    EXPECT_EQ(ReadFileBytes(dir / "reports.txt"),
              "{\"id\":\"P2P-1\",\"sn\":\"SN1\",\"uuid\":\"U1\",\"iccid\":\"8986001\",\"isolationId\":\"001\","
              "\"oemModel\":\"QC-4G\"}\n");
    // /fakecloud/reports is a control path on the same server that lists the stored reports.
    EXPECT_NE(calls.Post("/fakecloud/reports", "").find("SN1"), std::string::npos);

    // The control path takes a fault by name; a name it does not know is answered with a message.
    EXPECT_EQ(calls.Post("/fakecloud/fault", "expired"), "ok\n");
    EXPECT_EQ(calls.Report(login.accessToken, "SN2").code, 100000005);
    EXPECT_EQ(calls.Post("/fakecloud/fault", "sideways"), "unknown fault\n");

    ASSERT_TRUE(program.Signal(SIGTERM));
    // Exit status 0 after SIGTERM shows the program stops cleanly on that signal.
    EXPECT_EQ(program.Wait(10000), 0);
}

// "--no-login" starts the main window without showing the login (which would wait for an
// operator): the main window's start banner reaches the debug log. The child is killed at
// the end: a SIGTERM could arrive before the station installs its handler.
TEST(Startup, NoLoginGoesStraightToTheMainWindow)
{
    TempDir dir;
    CChildProcess station;
    // The documents and runtime directories both point into the temp directory, so the debug log
    // lands under it.
    ASSERT_TRUE(station.Start({BENCHMATE_PROGRAM, "--no-login"},
                              {.error = ChildStream::Inherit,
                               .extraEnv = {"QT_QPA_PLATFORM=offscreen", "BENCHMATE_DOCUMENTS=" + dir.Path(),
                                            "XDG_RUNTIME_DIR=" + dir.Path()}}));
    const std::string log = dir / "crv/debuglog.txt";
    bool started = false;
    // Polls every 100 ms, at most 300 times, so the station has about 30 s to write its banner.
    for (int i = 0; i < 300 && !started; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        started = ReadFileBytes(log).find("...Corvanta") != std::string::npos;
    }
    EXPECT_TRUE(started);
}

} // namespace
