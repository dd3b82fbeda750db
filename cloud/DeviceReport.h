#pragma once

#include <functional>
#include <string>

class IPoster;

// One finished 4G camera as the factory cloud receives it.
struct DeviceReportValues {
    std::string id; // P2P ID without the isolation suffix
    std::string sn;
    std::string uuid;
    std::string iccid;
    std::string isolationId; // "001" or empty
    std::string oemModel;
};

// The cloud's device report call. It never runs on the UI thread: that thread also serves the
// ID services, and the cloud may take its full time-out to answer.
class IDeviceReporter {
public:
    // The call's result (0 with the answer text in GBK, -1 or -2 on failure) and its answer.
    using ReportDone = std::function<void(int result, const std::string& answer)>;

    virtual ~IDeviceReporter() = default;
    // Makes the call after every report queued before it; done then runs on the UI thread,
    // handed over through poster.
    virtual void QueueReport(DeviceReportValues values, IPoster& poster, ReportDone done) = 0;
    // Drops the reports not yet made and makes the one under way give up. No done is handed to
    // a poster after this returns, so the caller may go and take its poster with it.
    virtual void CancelReports() = 0;
};
