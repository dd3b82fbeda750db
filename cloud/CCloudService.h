#pragma once

#include "cloud/CloudService.h"
#include "cloud/CloudSettings.h"

// ICloudService over libcurl. The access token is read at each call from the text it was
// given (the application object's), so a login made through this service applies to the
// calls that follow.
class CCloudService : public ICloudService {
public:
    CCloudService(CloudSettings settings, const std::string& accessToken);

    int Login(const std::string& accountName, const std::string& password, std::string& answer) override;
    // Result and answer as ReportDevice (cloud/CloudPost.h), with the token of the moment.
    int ReportDevice(const DeviceReportValues& values, std::string& answer) override;

    const CloudSettings& Settings() const { return settings_; }

private:
    CloudSettings settings_;
    const std::string& accessToken_;
};
