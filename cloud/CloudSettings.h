#pragma once

#include <string>

class CConfigIni;

// Where and how the station reaches the factory cloud. Kept in config.ini, section "Cloud":
// BaseUrl (no default: the station's installer sets it) and ClientSecret (the built-in value
// by default). BENCHMATE_CLOUD_URL overrides BaseUrl for tests and the simulation.
struct CloudSettings {
    static constexpr const char* kDefaultClientId = "3c1e7a90d2b84f65a0e9c47b18d2f6a3";
    static constexpr const char* kDefaultClientSecret = "9a4d02c7e85b4136bf70e2a5c81d94f6";

    std::string baseUrl;
    std::string clientId = kDefaultClientId;
    std::string clientSecret = kDefaultClientSecret;
    // An unreachable or stuck cloud must not hold the station for minutes.
    long connectTimeoutMs = 10000;
    long totalTimeoutMs = 30000;
};

CloudSettings LoadCloudSettings(const CConfigIni& ini);

// Checks a base URL before anything is sent: 0 when usable (an http or https URL with a
// host), else -1 with the reason in the station's text.
int CheckCloudBaseUrl(const std::string& baseUrl, std::string& reason);
