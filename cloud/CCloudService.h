#pragma once

#include "cloud/CCloudWorker.h"
#include "cloud/CloudService.h"
#include "cloud/CloudSettings.h"

#include <atomic>

// ICloudService over libcurl. The access token is read at each call from the text it was
// given (the application object's), so a login made through this service applies to the
// calls that follow. Device reports run on the service's one worker thread, in order; the
// destructor drops those not yet made and ends the one under way within about a second.
class CCloudService : public ICloudService {
public:
    CCloudService(CloudSettings settings, const std::string& accessToken);

    int Login(const std::string& accountName, const std::string& password, std::string& answer) override;
    void QueueReport(DeviceReportValues values, IPoster& poster, ReportDone done) override;
    void CancelReports() override;

    // The report made on the calling thread; result and answer as ReportDevice
    // (cloud/CloudPost.h), with the token of the moment. abort as CCloudClient::SetAbortFlag.
    int ReportDevice(const DeviceReportValues& values, std::string& answer, const std::atomic<bool>* abort = nullptr);

    const CloudSettings& Settings() const { return settings_; }

private:
    CloudSettings settings_;
    const std::string& accessToken_;
    CCloudWorker worker_; // last: its thread ends before the rest goes
};
