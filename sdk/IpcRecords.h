#pragma once

// Records of the camera network library, shared with the station byte for byte. Texts are
// zero-terminated 8-bit strings in the station's code page; the library always terminates them.

#include "sdk/TqSdkCommon.h"

TQ_EXTERN_C_BEGIN

// IpcInfo.protocol of a camera found by WS-Discovery; its requests go over ONVIF.
#define TQ_PROTOCOL_ONVIF "onvif"

// IpcInfo.untouched: why the library sends this device nothing beyond the search (0: it may).
// It is listed all the same, so that the station can say what it left alone.
#define TQ_UNTOUCHED_NOT_NAMED 1     // an ONVIF device the factory has not named (TQ_NETSDK_IPC_SetOnvifDevices)
#define TQ_UNTOUCHED_LOGIN_REFUSED 2 // it refused the search's login: no address change, no login

// One camera found by the search.
typedef struct IpcInfo {
    char serialNo[64];
    char p2pId[128];
    char deviceType[128];
    char firmwareVersion[64];
    char mac[32];
    char protocol[16];     // how the search found it: empty for our own protocol, TQ_PROTOCOL_ONVIF
    char manufacturer[64]; // an ONVIF device's own word, empty when unknown
    uint8_t untouched;     // TQ_UNTOUCHED_*
    char reserved1[239];
    char uuid[36];     // at most 35 characters: the library keeps the terminating zero
    char userName[40]; // the camera's own login; empty when it uses the default one
    char password[64];
    char reserved2[1108];
    int32_t streamPort; // RTSP
    uint16_t httpPort;
    uint16_t reserved3;
    uint16_t controlPort; // TCP port of the login
    char reserved4[760];
    uint8_t addrMode; // 0 = static address
    char reserved5[3];
    char ipAddr[64];
    char netmask[64];
    char gateway[64];
    char dns1[64];
    char dns2[64];
    char reserved6[86];
    int32_t factoryMode; // 0 = factory mode not open yet
} IpcInfo;

TQ_ASSERT_SIZE(IpcInfo, 3168);
TQ_ASSERT_OFFSET(IpcInfo, serialNo, 0);
TQ_ASSERT_OFFSET(IpcInfo, p2pId, 64);
TQ_ASSERT_OFFSET(IpcInfo, deviceType, 192);
TQ_ASSERT_OFFSET(IpcInfo, protocol, 416);
TQ_ASSERT_OFFSET(IpcInfo, manufacturer, 432);
TQ_ASSERT_OFFSET(IpcInfo, untouched, 496);
TQ_ASSERT_OFFSET(IpcInfo, uuid, 736);
TQ_ASSERT_OFFSET(IpcInfo, userName, 772);
TQ_ASSERT_OFFSET(IpcInfo, password, 812);
TQ_ASSERT_OFFSET(IpcInfo, streamPort, 1984);
TQ_ASSERT_OFFSET(IpcInfo, controlPort, 1992);
TQ_ASSERT_OFFSET(IpcInfo, addrMode, 2754);
TQ_ASSERT_OFFSET(IpcInfo, ipAddr, 2758);
TQ_ASSERT_OFFSET(IpcInfo, netmask, 2822);
TQ_ASSERT_OFFSET(IpcInfo, gateway, 2886);
TQ_ASSERT_OFFSET(IpcInfo, factoryMode, 3164);

// Audio settings (requested with TQ_CMD_GET_AUDIO_CONFIG, set with TQ_NETSDK_IPC_SET_AudioConfig).
typedef struct IpcAudioCfg {
    int32_t channel;
    int32_t encodeType; // 0 G.711 A-law, 1 G.711 mu-law
    int32_t sampleRate;
    int32_t bitWidth;
    int32_t soundChannels;
    int32_t inputVolume;
    int32_t outputVolume;
    int32_t enabled;   // 1 = on
    int32_t inputType; // 0 microphone, 1 line in
    int32_t talkEnabled;
    int32_t reserved[6];
} IpcAudioCfg;

TQ_ASSERT_SIZE(IpcAudioCfg, 64);
TQ_ASSERT_OFFSET(IpcAudioCfg, enabled, 28);

// Video capture settings (requested with TQ_CMD_GET_VIDEO_CAPTURE_CONFIG, set with
// TQ_NETSDK_IPC_SET_VideoCaptureConfig).
typedef struct IpcVideoCaptureCfg {
    int32_t channel;
    int32_t brightness;
    int32_t contrast;
    int32_t saturation;
    int32_t hue;
    int32_t sharpness;
    int32_t mirror;
    int32_t flip;
    int32_t powerFrequency;
    int32_t wdrEnabled;
    int32_t wdrLevel;
    int32_t dnrLevel;
    int32_t exposureMode;
    int32_t exposureTime;
    int32_t gainMax;
    int32_t backlight;
    int32_t whiteBalanceMode;
    int32_t redGain;
    int32_t blueGain;
    int32_t antiFog;
    int32_t dayNightMode;
    int32_t irLedMode;
    int32_t irLedLevel;
    int32_t dayToNightThreshold;
    int32_t nightToDayThreshold;
    int32_t switchDelay;
    int32_t irCutSensitivity;
    int32_t irCutMode; // 2 = passive
    int32_t reserved[12];
} IpcVideoCaptureCfg;

TQ_ASSERT_SIZE(IpcVideoCaptureCfg, 160);
TQ_ASSERT_OFFSET(IpcVideoCaptureCfg, irCutMode, 108);

// Wired network settings (answer TQ_CMD_GET_LAN_CONFIG).
typedef struct IpcLanCfg {
    char mac[18];
    int8_t dhcp;
    int8_t dnsAuto;
    char reserved1[2];
    char ipAddr[64];
    char netmask[64];
    char gateway[64];
    char dns1[64];
    char dns2[64];
    char reserved2[2];
} IpcLanCfg;

TQ_ASSERT_SIZE(IpcLanCfg, 344);
TQ_ASSERT_OFFSET(IpcLanCfg, mac, 0);
TQ_ASSERT_OFFSET(IpcLanCfg, dhcp, 18);
TQ_ASSERT_OFFSET(IpcLanCfg, netmask, 86);
TQ_ASSERT_OFFSET(IpcLanCfg, gateway, 150);
TQ_ASSERT_OFFSET(IpcLanCfg, dns1, 214);
TQ_ASSERT_OFFSET(IpcLanCfg, dns2, 278);

// Wi-Fi settings (answer TQ_CMD_GET_WIFI_CONFIG).
typedef struct IpcWifiCfg {
    int32_t enabled;
    int32_t mode; // 0 station, 1 access point
    int32_t authMode;
    char key[296]; // cameras never send it back; only set requests carry it
    char bitRate[10];
    char essid[64];
    char region[66];
    int32_t channel;
    char mac[18];
    int8_t dhcp;
    char reserved1;
    char ipAddr[64];
    char netmask[64];
    char gateway[64];
    int32_t signalLevel;
    char reserved2[400];
} IpcWifiCfg;

TQ_ASSERT_SIZE(IpcWifiCfg, 1068);
TQ_ASSERT_OFFSET(IpcWifiCfg, enabled, 0);
TQ_ASSERT_OFFSET(IpcWifiCfg, bitRate, 308);
TQ_ASSERT_OFFSET(IpcWifiCfg, essid, 318);
TQ_ASSERT_OFFSET(IpcWifiCfg, region, 382);
TQ_ASSERT_OFFSET(IpcWifiCfg, channel, 448);
TQ_ASSERT_OFFSET(IpcWifiCfg, mac, 452);

TQ_EXTERN_C_END
