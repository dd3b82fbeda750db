#pragma once

#include "sdk/TqPlayer.h"
#include "sdk/TqRtspClientLib.h"

#include <string>

// The stream client and the player as the live video uses them; the station binds the real
// libraries (MediaLibs.cpp), tests a scripted pair.
class IMediaLibs {
public:
    virtual ~IMediaLibs() = default;
    virtual int RtspInit() = 0;
    virtual int RealPlay(const char* ip, int channel, int stream, const char* user, const char* password, int port,
                         TQ_RTSP_DataCallBack cb, void* context) = 0;
    // A stream the camera library named by URL (an ONVIF camera's); -1 where unsupported.
    virtual int RealPlayUrl(const char* /*url*/, const char* /*user*/, const char* /*password*/,
                            TQ_RTSP_DataCallBack /*cb*/, void* /*context*/)
    {
        return -1;
    }
    virtual int StopRealPlay(int playHandle) = 0;
    virtual int StopAllRealPlay() = 0;
    virtual int RtspRelease() = 0;

    virtual int PlayerInit() = 0;
    // kNoFrameSink: the player has no frame sink and draws into the native window it is given.
    virtual int SetFrameSink(void* window, TQ_PLAYER_FrameSink sink, void* user) = 0;
    static constexpr int kNoFrameSink = -2;
    virtual int CreatePlayer(void* window) = 0;
    virtual int SetDecodeMode(int player, int mode) = 0;
    // The device hardware decoding uses: 0 and its name, -1 when it decodes in software, or
    // kDecoderUnknown when the player cannot say.
    virtual int HardwareDecoder(std::string& name) = 0;
    static constexpr int kDecoderUnknown = -2;
    virtual int SetupDecoder(int player, int media, const void* desc, int size) = 0;
    virtual int DecodeFrame(int player, int media, const unsigned char* data, int size,
                            const TQ_FRAME_HEADER& header) = 0;
    virtual int SetFullFillStatus(int player, int fullFill) = 0;
    virtual int SetAudioOff() = 0;
    virtual int CloseDecoder(int player, int media) = 0;
    virtual int ReleaseAll() = 0;
};

// The libraries themselves.
class RealMediaLibs : public IMediaLibs {
public:
    int RtspInit() override;
    int RealPlay(const char* ip, int channel, int stream, const char* user, const char* password, int port,
                 TQ_RTSP_DataCallBack cb, void* context) override;
    int RealPlayUrl(const char* url, const char* user, const char* password, TQ_RTSP_DataCallBack cb,
                    void* context) override;
    int StopRealPlay(int playHandle) override;
    int StopAllRealPlay() override;
    int RtspRelease() override;
    int PlayerInit() override;
    int SetFrameSink(void* window, TQ_PLAYER_FrameSink sink, void* user) override;
    int CreatePlayer(void* window) override;
    int SetDecodeMode(int player, int mode) override;
    int HardwareDecoder(std::string& name) override;
    int SetupDecoder(int player, int media, const void* desc, int size) override;
    int DecodeFrame(int player, int media, const unsigned char* data, int size, const TQ_FRAME_HEADER& header) override;
    int SetFullFillStatus(int player, int fullFill) override;
    int SetAudioOff() override;
    int CloseDecoder(int player, int media) override;
    int ReleaseAll() override;
};
