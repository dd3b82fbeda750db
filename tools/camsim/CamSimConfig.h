#pragma once

#include "sdk/TqNetSdkCodes.h"

#include <string>
#include <vector>

struct SimStorage {
    std::string name; // sd1, sd2 or usb
    int mounted = 1;
    std::string total; // MB
};

struct SimAccessPoint {
    std::string ssid;
    std::string quality;
    int signalLevel = -60;
};

// One simulated camera as the config file describes it.
struct SimCameraConfig {
    std::string serial;
    std::string p2pId;
    std::string deviceType = "NVS-IPCAM-T100_V1.0";
    std::string uuid;
    std::string user; // own login; empty: the fleet's default login
    std::string password;
    std::string firmware = "V1.0.0";
    std::string mac;
    std::string ip; // starting address
    std::string netmask = "255.255.255.0";
    std::string gateway;
    bool dhcp = false;
    std::string dns1 = "8.8.8.8";
    std::string dns2 = "114.114.114.114";
    std::vector<SimStorage> storage;
    std::vector<SimAccessPoint> accessPoints;
    bool wifiEnabled = true;
    std::string wifiEssid;
    std::string wifiRegion = "CN";
    int wifiChannel = 6;
    std::string wifiMac;
    std::string wifiBitRate = "72M";
    bool audio = true;
    int irCutMode = 0;
    std::string iccid;
    std::string iccidList;
    std::string p2pId4g;      // P2PID of the 4G answer
    std::string capabilities; // text of the capabilities answer
    // Which faces the camera shows: our protocol (search, login, requests), ONVIF, or both.
    bool native = true;
    bool onvif = false;
    int onvifPort = 0;                                  // 0: the fleet's onvifPort + the camera's index
    std::string manufacturer = "TQ";                    // ONVIF device information
    std::vector<std::string> presets = {"1", "2", "3"}; // PTZ preset tokens
    std::string onvifStreamHost;                        // fault: stream URIs name this host instead of the camera's
    // How the ONVIF face checks a login: "token" (WS-UsernameToken), "digest" (HTTP Digest, MD5)
    // or "digest-sha256"; a Digest camera takes no UsernameToken.
    std::string onvifAuth = "token";
    // PEM certificate and key: the ONVIF face serves HTTPS when both are set.
    std::string onvifCert;
    std::string onvifKey;
    // Faults.
    bool refuseLogin = false;
    int dropLinkAfterMs = 0; // each login's link is cut this long after the login; 0 = never
    int emptyScans = 0;      // the first K Wi-Fi scans find nothing
    int noIccidAnswers = 0;  // the first K 4G answers have no card number
    bool noStream = false;
    bool silent = false; // accepts the TCP link but never says anything
    bool mute = false;   // answers searches, never a factory-mode or address-change request
};

struct CamSimConfig {
    unsigned short searchPort = 8900;
    unsigned short controlPort = 8901;
    unsigned short rtspPort = 8554;
    std::string defaultUser = TQ_DEFAULT_USER;
    std::string defaultPassword = TQ_DEFAULT_PASSWORD;
    int rebootMs = 3000;
    int applyAddressMs = 200; // an address change takes effect this long after the answer
    int width = 320;
    int height = 180;
    int fps = 10;
    bool rtsp = true;
    // ONVIF: camera i serves HTTP on onvifPort + i (or its own onvifPort) at its address;
    // WS-Discovery probes are answered at <camera address>:discoveryPort and, when
    // discoveryMulticast, on the group 239.255.255.250 at discoveryPort.
    unsigned short onvifPort = 8080;
    unsigned short discoveryPort = 3702;
    bool discoveryMulticast = true;
    int onvifClockSkewS = 300; // a UsernameToken's Created may be this far off; 0: not checked
    std::vector<SimCameraConfig> cameras;
};

// Reads the fleet file (XML: <camsim ...><camera .../>...</camsim>). Fills error and returns
// false when the file is missing or not a fleet.
bool LoadCamSimConfig(const std::string& path, CamSimConfig& config, std::string& error);
bool ParseCamSimConfig(const std::string& text, CamSimConfig& config, std::string& error);
// The camera's ONVIF HTTP port.
unsigned short OnvifPortOf(const CamSimConfig& fleet, int index);

// count cameras with generated identities from firstIp on (127.0.0.10, .11, ... or all on
// firstIp when shared).
CamSimConfig MakeFleet(int count, const std::string& firstIp, bool sharedAddress);
