#include "cloud/CCloudClient.h"

#include <mutex>
#include <utility>

namespace {

// curl_global_init is not thread-safe; the first client does it once for the process.
void GlobalInitOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

} // namespace

CCloudClient::CCloudClient(CloudSettings settings, std::string accessToken)
    : settings_(std::move(settings)), accessToken_(std::move(accessToken))
{
    GlobalInitOnce();
    curl_ = curl_easy_init();
}

CCloudClient::~CCloudClient()
{
    Release();
}

void CCloudClient::Release()
{
    if (curl_ != nullptr) {
        curl_easy_cleanup(curl_);
        curl_ = nullptr;
    }
}
