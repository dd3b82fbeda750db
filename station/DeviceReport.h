#pragma once

#include <string>

// One finished 4G camera as the factory cloud receives it.
struct DeviceReportValues {
    std::string id;          // P2P ID without the isolation suffix
    std::string sn;
    std::string uuid;
    std::string iccid;
    std::string isolationId; // "001" or empty
    std::string oemModel;
};

// The cloud's device report call: 0 with the answer text (GBK), -1 or -2 on failure.
class IDeviceReporter {
public:
    virtual ~IDeviceReporter() = default;
    virtual int ReportDevice(const DeviceReportValues& values, std::string& answer) = 0;
};
