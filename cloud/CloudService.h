#pragma once

#include "cloud/DeviceReport.h"

#include <string>

// The station's two cloud calls: the operator's login (the login dialog) and the device
// report (the device checks, through IDeviceReporter). CCloudService makes them over HTTP
// with a new client each time.
class ICloudService : public IDeviceReporter {
public:
    // Result and answer as LoginRequest (cloud/CloudPost.h).
    virtual int Login(const std::string& accountName, const std::string& password, std::string& answer) = 0;
};
