#include "cloud/CCloudService.h"

#include "cloud/CCloudClient.h"
#include "cloud/CloudPost.h"

#include <utility>

CCloudService::CCloudService(CloudSettings settings, const std::string& accessToken)
    : settings_(std::move(settings)), accessToken_(accessToken)
{
}

int CCloudService::Login(const std::string& accountName, const std::string& password, std::string& answer)
{
    CCloudClient client(settings_, std::string());
    return LoginRequest(client, accountName, password, answer);
}

int CCloudService::Report(const std::string& id, const std::string& sn, const std::string& uuid,
                          const std::string& iccid, const std::string& isolationId, const std::string& oemModel,
                          std::string& answer)
{
    CCloudClient client(settings_, accessToken_);
    return ReportDevice(client, id, sn, uuid, iccid, isolationId, oemModel, answer);
}
