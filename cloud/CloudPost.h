#pragma once

#include <string>

class CCloudClient;

inline constexpr const char* kCloudLoginPath = "/api/partner/account/login";
inline constexpr const char* kCloudReportPath = "/api/partner/device/report";

// Larger answers are refused: the real ones are a few hundred bytes.
inline constexpr size_t kMaxCloudAnswerBytes = 1 << 20;

// POSTs body to url with the station's fixed headers (CrvToken on every call but the login).
// Returns 0 when an HTTP exchange took place, whatever its status, with the response body
// converted from UTF-8 to GBK in answer; -1 when the client holds no handle (answer untouched);
// -2 on a transport error with libcurl's text in answer (or the station's own text for an
// answer larger than kMaxCloudAnswerBytes). The client's handle is released in every case.
int CloudPost(CCloudClient& client, const std::string& url, const std::string& body, std::string& answer);

// The device report: base URL + kCloudReportPath with the report body. A missing or unusable
// base URL gives -2 with the reason in answer, and nothing is sent.
int ReportDevice(CCloudClient& client, const std::string& id, const std::string& sn, const std::string& uuid,
                 const std::string& iccid, const std::string& isolationId, const std::string& oemModel,
                 std::string& answer);

// The operator's login: base URL + kCloudLoginPath with the login body; results as ReportDevice.
int LoginRequest(CCloudClient& client, const std::string& accountName, const std::string& password,
                 std::string& answer);
