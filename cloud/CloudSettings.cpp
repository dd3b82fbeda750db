/*
 * Builds the station's cloud settings from config.ini with an environment override, and checks a
 * base URL with libcurl's URL parser before any request is sent.
 */
#include "cloud/CloudSettings.h"

#include "app/ConfigIni.h"

#include <cstdlib>
#include <curl/curl.h>
#include <memory>

CloudSettings LoadCloudSettings(const CConfigIni& ini)
{
    CloudSettings s;
    s.baseUrl = ini.Get("Cloud", "BaseUrl");
    // A set, non-empty BENCHMATE_CLOUD_URL wins over the file; an empty one leaves the file's
    // value.
    if (const char* env = std::getenv("BENCHMATE_CLOUD_URL"); env != nullptr && *env != '\0') {
        s.baseUrl = env;
    }
    std::string secret = ini.Get("Cloud", "ClientSecret");
    if (!secret.empty()) {
        s.clientSecret = secret;
    }
    return s;
}

int CheckCloudBaseUrl(const std::string& baseUrl, std::string& reason)
{
    if (baseUrl.empty()) {
        reason = "未设置云平台地址（config.ini [Cloud] BaseUrl）";
        return -1;
    }
    reason = "云平台地址无效（config.ini [Cloud] BaseUrl）";
    for (char c : baseUrl) {
        // Bytes up to space and from 0x7F up are refused before parsing; reason already holds the
        // invalid-URL text for every later -1.
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
            return -1;
        }
    }
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    if (!url || curl_url_set(url.get(), CURLUPART_URL, baseUrl.c_str(), 0) != CURLUE_OK) {
        return -1;
    }
    char* scheme = nullptr;
    char* host = nullptr;
    bool ok = curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
              curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr && *host != '\0' &&
              (std::string(scheme) == "http" || std::string(scheme) == "https");
    curl_free(scheme);
    curl_free(host);
    // The API path is appended to the base URL, so a query or fragment in it would swallow that
    // path.
    if (!ok || baseUrl.find('?') != std::string::npos || baseUrl.find('#') != std::string::npos) {
        return -1;
    }
    reason.clear();
    return 0;
}
