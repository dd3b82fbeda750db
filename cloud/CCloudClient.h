#pragma once

#include "cloud/CloudSettings.h"

#include <atomic>
#include <curl/curl.h>
#include <string>

// One cloud call's client: a libcurl easy handle with the settings and the access token the
// call uses. A handle serves exactly one call; CloudPost releases it, so every call starts
// with a new client. The destructor releases a handle that was never used.
class CCloudClient {
public:
    CCloudClient(CloudSettings settings, std::string accessToken);
    ~CCloudClient();
    CCloudClient(const CCloudClient&) = delete;
    CCloudClient& operator=(const CCloudClient&) = delete;

    // Null when curl_easy_init failed or the handle has served its call.
    CURL* Handle() const { return curl_; }
    void Release();

    const CloudSettings& Settings() const { return settings_; }
    const std::string& AccessToken() const { return accessToken_; }

    // When set, the call gives up as soon as libcurl next looks (about once a second while
    // nothing arrives), with a transport error.
    void SetAbortFlag(const std::atomic<bool>* abort) { abort_ = abort; }
    const std::atomic<bool>* AbortFlag() const { return abort_; }

private:
    CURL* curl_ = nullptr;
    CloudSettings settings_;
    std::string accessToken_;
    const std::atomic<bool>* abort_ = nullptr;
};
