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

int CCloudService::ReportDevice(const DeviceReportValues& values, std::string& answer)
{
    CCloudClient client(settings_, accessToken_);
    return ::ReportDevice(client, values.id, values.sn, values.uuid, values.iccid, values.isolationId, values.oemModel,
                          answer);
}
