#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

// A stand-in for the maker's factory cloud, for tests and the demo: a real HTTP server on
// loopback that answers the login and the device report as the cloud does, with accounts
// from a file, issued tokens and a record of every request, and faults on demand.
class FakeCloud {
public:
    enum class Fault {
        None,
        ExpiredLogin, // every report is answered with code 100000005
        ServerError,  // every call gets a 500 HTML page
        NotJson,      // every call gets 200 with a body that is not JSON
        Slow,         // every answer is held back for slowMs
    };

    struct Request {
        std::string path;
        std::string head;                     // request line and header lines as received
        std::vector<std::string> headerLines; // the header lines, in order, without CR LF
        std::string body;
    };

    static constexpr const char* kClientId = "3c1e7a90d2b84f65a0e9c47b18d2f6a3";
    static constexpr const char* kClientSecret = "9a4d02c7e85b4136bf70e2a5c81d94f6";

    FakeCloud();
    ~FakeCloud();
    FakeCloud(const FakeCloud&) = delete;
    FakeCloud& operator=(const FakeCloud&) = delete;

    void AddAccount(const std::string& name, const std::string& password);
    // Lines "name=password"; blank lines and lines starting with '#' are skipped.
    // Returns the number of accounts read, -1 when the file cannot be read.
    int LoadAccounts(const std::string& path);
    void SetClient(const std::string& clientId, const std::string& clientSecret);
    void SetFault(Fault fault, int slowMs = 3000);
    // Every call is answered with exactly this until cleared (status, content type, body).
    void SetCannedAnswer(int status, const std::string& contentType, const std::string& body);
    void ClearCannedAnswer();
    // Each accepted report's body is also appended as one line to this file.
    void SetReportFile(const std::string& path);

    // Listens on host:port (0 = any free port); returns the port, -1 on failure.
    // With tls, https with a fresh self-signed certificate that no client trusts.
    int Start(const std::string& host = "127.0.0.1", int port = 0, bool tls = false);
    void Stop();
    std::string BaseUrl() const;

    std::vector<Request> Requests() const;
    std::vector<std::string> Reports() const; // bodies of the accepted reports, in order
    std::vector<std::string> Tokens() const;  // tokens issued so far
    void ForgetTokens();                      // as if the cloud had expired every login

    static bool ParseFault(const std::string& name, Fault& fault);

private:
    struct Answer {
        int status = 200;
        std::string contentType = "application/json;charset=UTF-8";
        std::string body;
    };
    Answer Handle(const Request& request);
    Answer HandleLogin(const Request& request);
    Answer HandleReport(const Request& request);
    Answer HandleControl(const Request& request);
    void HoldBack(int ms);

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::map<std::string, std::string> accounts_;
    std::string clientId_ = kClientId;
    std::string clientSecret_ = kClientSecret;
    Fault fault_ = Fault::None;
    int slowMs_ = 3000;
    bool canned_ = false;
    Answer cannedAnswer_;
    std::string reportFile_;
    std::vector<Request> requests_;
    std::vector<std::string> reports_;
    std::vector<std::string> tokens_;

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    std::string host_;
    int port_ = -1;
    bool tls_ = false;
};
