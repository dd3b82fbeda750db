/*
 * Sends one JSON POST to the cloud with libcurl and returns the answer converted from UTF-8 to
 * GBK. PostCall checks the base URL and builds the call's URL, then CloudPost sets the headers and
 * options, performs the transfer and releases the client's handle, so each CCloudClient serves one
 * call. It returns 0 after a completed transfer whatever the HTTP status, -1 when the client has
 * no handle, and -2 for a bad base URL or a transport failure, with the reason in answer.
 */
#include "cloud/CloudPost.h"

#include "app/TextCodec.h"
#include "cloud/CCloudClient.h"
#include "cloud/CloudBodies.h"

#include <cstdio>
#include <functional>
#include <memory>

namespace {

struct AnswerSink {
    std::string data;
    bool tooBig = false;
};

size_t OnAnswerBytes(char* ptr, size_t size, size_t nmemb, void* userdata)
{
    auto* sink = static_cast<AnswerSink*>(userdata);
    size_t n = size * nmemb;
    // The cap counts everything received so far: with a cap of N and N-10 bytes held, a 20-byte
    // chunk is refused whole. tooBig lets CloudPost report the size instead of libcurl's write
    // error.
    if (sink->data.size() + n > kMaxCloudAnswerBytes) {
        sink->tooBig = true;
        return 0; // makes libcurl stop with a write error
    }
    sink->data.append(ptr, n);
    return n;
}

int OnProgress(void* abort, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    // A nonzero return makes libcurl abort the transfer with CURLE_ABORTED_BY_CALLBACK.
    return static_cast<const std::atomic<bool>*>(abort)->load() ? 1 : 0;
}

using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

bool Append(HeaderList& list, const std::string& line)
{
    // When curl_slist_append fails it leaves the old list as it was, so the unique_ptr still owns
    // it and frees it later.
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) {
        return false;
    }
    (void)list.release(); // grown is the same list, now one line longer
    list.reset(grown);
    return true;
}

// "CrvToken:<token>". libcurl drops a header written with nothing after the colon; the
// "name;" form is how it sends one with an empty value.
std::string TokenHeader(const std::string& token)
{
    return token.empty() ? std::string("CrvToken;") : "CrvToken:" + token;
}

// Base URL + path; a trailing "/" of the base would double the path's slash.
int CallUrl(const CloudSettings& settings, const char* path, std::string& url, std::string& reason)
{
    if (CheckCloudBaseUrl(settings.baseUrl, reason) != 0) {
        return -1;
    }
    std::string base = settings.baseUrl;
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    url = base + path;
    return 0;
}

} // namespace

int CloudPost(CCloudClient& client, const std::string& url, const std::string& body, std::string& answer)
{
    CURL* curl = client.Handle();
    if (curl == nullptr) {
        return -1;
    }
    const CloudSettings& settings = client.Settings();
    // The login call is recognised by its path inside the URL. It gets no token header, and its
    // answer is not echoed to stdout.
    const bool isLogin = url.find(kCloudLoginPath) != std::string::npos;

    HeaderList headers(nullptr, &curl_slist_free_all);
    bool listOk = Append(headers, "Accept: */*,application/json") && Append(headers, "Accept-Charset:UTF8") &&
                  Append(headers, "Accept-Language: zh-cn;q=0.8,en;q=0.6,ja;q=0.4") &&
                  Append(headers, "Content-Type:application/json") &&
                  Append(headers, "Authorization:" + settings.clientId) &&
                  (isLogin || Append(headers, TokenHeader(client.AccessToken()))) &&
                  // Keeps libcurl from adding "Expect: 100-continue" to a larger body.
                  Append(headers, "Expect:");

    AnswerSink sink;
    // A failed header list is turned into a curl error, so it is reported on the same path as a
    // transport failure.
    CURLcode rc = listOk ? CURLE_OK : CURLE_OUT_OF_MEMORY;
    // set keeps the first failing option's code and ignores later ones, so a single check before
    // perform covers every setopt call.
    auto set = [&rc](CURLcode r) {
        if (rc == CURLE_OK) {
            rc = r;
        }
    };
    set(curl_easy_setopt(curl, CURLOPT_URL, url.c_str()));
    set(curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L));
    set(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L));
    set(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, settings.connectTimeoutMs));
    set(curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, settings.totalTimeoutMs));
    set(curl_easy_setopt(curl, CURLOPT_POST, 1L));
    set(curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get()));
    set(curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size())));
    set(curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str()));
    set(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnAnswerBytes));
    set(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink));
    // libcurl does not call the progress callback by default, so it is switched on only when an
    // abort flag exists.
    if (const std::atomic<bool>* abort = client.AbortFlag()) {
        set(curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &OnProgress));
        set(curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(abort)));
        set(curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L));
    }
    if (rc == CURLE_OK) {
        rc = curl_easy_perform(curl);
    }

    int result = 0;
    // An HTTP error status is not checked here; only a curl error gives -2.
    if (rc != CURLE_OK) {
        std::fprintf(stderr, "curl_easy_perform() failed: %s\n", curl_easy_strerror(rc));
        answer = sink.tooBig ? std::string("云平台应答过大") : std::string(curl_easy_strerror(rc));
        result = -2;
    } else {
        long code = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        std::printf("response code %ld \n", code);
        if (!isLogin) { // the login answer carries the access token
            std::printf("response data : \n ");
            std::fwrite(sink.data.data(), 1, sink.data.size(), stdout);
            std::printf("\n");
        }
        std::fflush(stdout);
        answer = Utf8ToGbk(sink.data);
    }
    // The header list only has to outlive curl_easy_perform. Freeing it now is fine because the
    // handle is released next and never performs again.
    headers.reset();
    client.Release();
    return result;
}

namespace {

// One of the cloud's calls: nothing is sent when the base URL is unusable.
int PostCall(CCloudClient& client, const char* path, const std::function<std::string()>& body, std::string& answer)
{
    if (client.Handle() == nullptr) {
        return -1;
    }
    std::string url;
    // CallUrl writes its reason into answer, so the caller sees why nothing was sent.
    if (CallUrl(client.Settings(), path, url, answer) != 0) {
        // Released here too, so the client is spent even when nothing was sent.
        client.Release();
        return -2;
    }
    // The body is built only after the URL has passed, so nothing is encoded for a call that is
    // rejected.
    return CloudPost(client, url, body(), answer);
}

} // namespace

int ReportDevice(CCloudClient& client, const std::string& id, const std::string& sn, const std::string& uuid,
                 const std::string& iccid, const std::string& isolationId, const std::string& oemModel,
                 std::string& answer)
{
    return PostCall(
        client, kCloudReportPath, [&] { return BuildReportBody(id, sn, uuid, iccid, isolationId, oemModel); }, answer);
}

int LoginRequest(CCloudClient& client, const std::string& accountName, const std::string& password, std::string& answer)
{
    const CloudSettings& s = client.Settings();
    return PostCall(
        client, kCloudLoginPath, [&] { return BuildLoginBody(accountName, password, s.clientId, s.clientSecret); },
        answer);
}
