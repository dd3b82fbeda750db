#pragma once

#include <string>

// The JSON bodies of the two cloud calls. Values are the station's 8-bit text, put into the
// JSON string escaped byte by byte (quote, backslash and control bytes), otherwise unchanged.

std::string JsonEscape(const std::string& value);

// {"id":"..","sn":"..","uuid":"..","iccid":"..","isolationId":"..","oemModel":".."}
std::string BuildReportBody(const std::string& id, const std::string& sn, const std::string& uuid,
                            const std::string& iccid, const std::string& isolationId, const std::string& oemModel);

// {"accountName":"..","password":"..","version":"20260827","clientType":"Benchmate","clientId":"..","clientSecret":".."}
std::string BuildLoginBody(const std::string& accountName, const std::string& password, const std::string& clientId,
                           const std::string& clientSecret);

// The program version the cloud is told at login.
inline constexpr const char* kCloudClientVersion = "20260827";
inline constexpr const char* kCloudClientType = "Benchmate";
