/*
 * Carries out ICloudService calls by building a new CCloudClient for each one, since CloudPost
 * releases the client's handle after its single request. Login and ReportDevice block the calling
 * thread. QueueReport hands the report to the worker thread and posts the result back through the
 * caller's poster. CancelReports drops queued reports and aborts the one in progress.
 */
#include "cloud/CCloudService.h"

#include "app/Poster.h"
#include "cloud/CCloudClient.h"
#include "cloud/CloudPost.h"

#include <utility>

namespace {

int Report(const CloudSettings& settings, std::string token, const DeviceReportValues& values, std::string& answer,
           const std::atomic<bool>* abort)
{
    CCloudClient client(settings, std::move(token));
    client.SetAbortFlag(abort);
    return ::ReportDevice(client, values.id, values.sn, values.uuid, values.iccid, values.isolationId, values.oemModel,
                          answer);
}

} // namespace

CCloudService::CCloudService(CloudSettings settings, const std::string& accessToken)
    : settings_(std::move(settings)), accessToken_(accessToken)
{
}

int CCloudService::Login(const std::string& accountName, const std::string& password, std::string& answer)
{
    // No token is given: CloudPost leaves out the token header for the login path.
    CCloudClient client(settings_, std::string());
    return LoginRequest(client, accountName, password, answer);
}

int CCloudService::ReportDevice(const DeviceReportValues& values, std::string& answer, const std::atomic<bool>* abort)
{
    return Report(settings_, accessToken_, values, answer, abort);
}

void CCloudService::QueueReport(DeviceReportValues values, IPoster& poster, ReportDone done)
{
    // Everything the call needs is copied here, on the caller's thread: the token may only be
    // read where it is written.
    worker_.Submit([this, values = std::move(values), token = accessToken_, &poster,
                    done = std::move(done)](const std::atomic<bool>& cancel) -> CCloudWorker::Deliver {
        std::string answer;
        // cancel is CCloudWorker's flag, so CancelAll or the worker's destructor aborts this
        // transfer through the progress callback.
        const int result = Report(settings_, token, values, answer, &cancel);
        return [&poster, done, result, answer = std::move(answer)] {
            poster.Post([done, result, answer] { done(result, answer); });
        };
    });
}

void CCloudService::CancelReports()
{
    worker_.CancelAll();
}
