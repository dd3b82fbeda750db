#pragma once

// TqRtspClientLib: pulls a camera's live stream over RTSP (TCP transport), one thread per stream.

#include "sdk/TqMediaTypes.h"

TQ_EXTERN_C_BEGIN

enum {
    TQ_DATA_VIDEO_FRAME = 0,
    TQ_DATA_AUDIO_FRAME = 1,
    TQ_DATA_STREAM_DESC = 2, // data is a TQ_STREAM_DESC
};

// Runs on the stream's thread; data is valid only during the call. Returns 0.
typedef int (*TQ_RTSP_DataCallBack)(int playHandle, int kind, const unsigned char* data, int size,
                                    const TQ_FRAME_INFO* info);

int TQ_RTSP_CLINET_LIB_InitLib(void);
// Returns the play handle (> 0) or a negative value. The stream is opened on its own thread;
// the description arrives first, then the frames.
int TQ_RTSP_CLINET_LIB_RealPlay(const char* ip, int channel, int stream, const char* user, const char* password,
                                int tcp, int port, TQ_RTSP_DataCallBack callBack, void* context);
// The same for a stream whose rtsp URL the camera library named (an ONVIF camera's,
// TQ_NETSDK_IPC_GetStreamUrl); the login is added here. -1 for a URL that is not rtsp:// or
// carries a login of its own.
int TQ_RTSP_CLINET_LIB_RealPlayUrl(const char* url, const char* user, const char* password,
                                   TQ_RTSP_DataCallBack callBack, void* context);
int TQ_RTSP_CLINET_LIB_StopRealPlay(int playHandle);
int TQ_RTSP_CLINET_LIB_StopAllRealPlay(void);
int TQ_RTSP_CLINET_LIB_ReleaseLib(void);

TQ_EXTERN_C_END
