#pragma once

#include <string>

// The station's two cloud calls. The login dialog and the device report use this interface;
// CCloudService makes the calls over HTTP with a new client each time.
class ICloudService {
public:
    virtual ~ICloudService() = default;
    // Results and answers as LoginRequest and ReportDevice (cloud/CloudPost.h).
    virtual int Login(const std::string& accountName, const std::string& password, std::string& answer) = 0;
    virtual int Report(const std::string& id, const std::string& sn, const std::string& uuid, const std::string& iccid,
                       const std::string& isolationId, const std::string& oemModel, std::string& answer) = 0;
};
