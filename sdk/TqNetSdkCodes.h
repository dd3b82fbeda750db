#pragma once

// Numbers the station, the camera library and the cameras (camsim) must agree on: the command
// numbers of TQ_NETSDK_IPC_SystemControl and TQ_NETSDK_IPC_GetDVRConfig (also the low 24 bits of
// an answer's code), the PTZ operations, the raw event sizes and the line's default login.
// They travel on the wire unchanged, so a value here is a value every camera has to know.

// Requests. Answers 1020 and 305 also come unasked after every login.
enum {
    TQ_CMD_GET_LAN_CONFIG = 305,           // LAN settings element
    TQ_CMD_GET_WIFI_CONFIG = 306,          // Wi-Fi settings element
    TQ_CMD_GET_AUDIO_CONFIG = 502,         // audio settings element
    TQ_CMD_GET_VIDEO_CAPTURE_CONFIG = 504, // video capture settings element (IR-CUT)
    TQ_CMD_SET_AUDIO_CONFIG = 522,         // TQ_NETSDK_IPC_SET_AudioConfig
    TQ_CMD_SET_VIDEO_CAPTURE_CONFIG = 524, // TQ_NETSDK_IPC_SET_VideoCaptureConfig
    TQ_CMD_GET_FIRMWARE_VERSION = 1012,
    TQ_CMD_GET_STORAGE = 1014,      // SD cards and USB storage
    TQ_CMD_GET_CAPABILITIES = 1020, // plain text, e.g. "ptz,ele_zoom,dual4gswitch"
    TQ_CMD_GET_4G_STATUS = 1037,    // ICCID and P2P ID of the 4G module
    TQ_CMD_WIFI_SCAN = 1050,
    TQ_CMD_SET_TIME = 1064,
    TQ_CMD_AUDIO_TEST = 1102,
    TQ_CMD_SENSOR = 1127, // sent to cameras with electronic zoom
};

// Movements of TQ_NETSDK_IPC_PTZControl.
enum {
    TQ_PTZ_ZOOM_IN = 11,
    TQ_PTZ_ZOOM_OUT = 12,
    TQ_PTZ_UP = 17,
    TQ_PTZ_DOWN = 18,
    TQ_PTZ_LEFT = 19,
    TQ_PTZ_RIGHT = 20,
    TQ_PTZ_UP_LEFT = 21,
    TQ_PTZ_UP_RIGHT = 22,
    TQ_PTZ_DOWN_LEFT = 23,
    TQ_PTZ_DOWN_RIGHT = 24,
    TQ_PTZ_STOP = 26,
};

// Operations of TQ_NETSDK_IPC_PTZPreset.
enum {
    TQ_PRESET_GOTO = 39,
};

// Events whose data is a raw record of this many bytes; 0 for events that carry text.
static inline int TqRawEventSize(int eventType)
{
    switch (eventType) {
    case 23:
        return 168;
    case 24:
        return 536;
    case 25:
        return 276;
    case 30:
        return 1360;
    default:
        return 0;
    }
}

// The line's default camera login, used until config.xml or the operator sets another. Cameras
// without a login of their own accept it, and every camera accepts it for factory mode and
// address changes.
#define TQ_DEFAULT_USER "admin"
#define TQ_DEFAULT_PASSWORD "580247"
