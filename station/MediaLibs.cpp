/*
 * Wraps the stream client's and the player's C functions one to one in RealMediaLibs. Without
 * BM_HAVE_MEDIA the LIB macro drops each call together with its arguments and yields -1. With it,
 * the optional functions are weak symbols: each is checked for null before the call and reports
 * its own fallback value when absent.
 */
#include "station/MediaLibs.h"

// Until the stream client and the player are part of the build, every call reports failure.
#ifdef BM_HAVE_MEDIA
#define LIB(call, ...) call(__VA_ARGS__)
#else
#define LIB(call, ...) (-1)
#endif

int RealMediaLibs::RtspInit()
{
    return LIB(TQ_RTSP_CLINET_LIB_InitLib);
}
int RealMediaLibs::RealPlay(const char* ip, int channel, int stream, const char* user, const char* password, int port,
                            TQ_RTSP_DataCallBack cb, void* context)
{
    // The sixth argument, between password and port, is always 1.
    return LIB(TQ_RTSP_CLINET_LIB_RealPlay, ip, channel, stream, user, password, 1, port, cb, context);
}
#ifdef BM_HAVE_MEDIA
// A maker's stream client may lack it: bound when present.
#pragma weak TQ_RTSP_CLINET_LIB_RealPlayUrl
#endif
int RealMediaLibs::RealPlayUrl(const char* url, const char* user, const char* password, TQ_RTSP_DataCallBack cb,
                               void* context)
{
#ifdef BM_HAVE_MEDIA
    // A weak symbol the stream client does not define resolves to null, so it is checked before
    // the call.
    if (TQ_RTSP_CLINET_LIB_RealPlayUrl == nullptr) {
        return -1;
    }
#endif
    return LIB(TQ_RTSP_CLINET_LIB_RealPlayUrl, url, user, password, cb, context);
}
int RealMediaLibs::StopRealPlay(int playHandle)
{
    return LIB(TQ_RTSP_CLINET_LIB_StopRealPlay, playHandle);
}
int RealMediaLibs::StopAllRealPlay()
{
    return LIB(TQ_RTSP_CLINET_LIB_StopAllRealPlay);
}
int RealMediaLibs::RtspRelease()
{
    return LIB(TQ_RTSP_CLINET_LIB_ReleaseLib);
}
int RealMediaLibs::PlayerInit()
{
    return LIB(TQ_PLAYER_Init);
}
#ifdef BM_HAVE_MEDIA
// Beyond the interface every maker's player has: without them the player draws into the
// window itself, and the decoder goes unnamed.
#pragma weak TQ_PLAYER_SetFrameSink
#pragma weak TQ_PLAYER_GetHardwareDecoder
#endif
int RealMediaLibs::SetFrameSink(void* window, TQ_PLAYER_FrameSink sink, void* user)
{
#ifdef BM_HAVE_MEDIA
    if (TQ_PLAYER_SetFrameSink == nullptr) {
        // A value of its own rather than the call's result, so a missing sink can be told apart
        // from a failed call.
        return kNoFrameSink;
    }
#endif
    return LIB(TQ_PLAYER_SetFrameSink, window, sink, user);
}
int RealMediaLibs::CreatePlayer(void* window)
{
    return LIB(TQ_PLAYER_CreatePlayer, window);
}
int RealMediaLibs::SetDecodeMode(int player, int mode)
{
    return LIB(TQ_PLAYER_SetDecodeMode, player, mode);
}
int RealMediaLibs::HardwareDecoder(std::string& name)
{
    // Zeroed, so name is empty when nothing is written; in a build without media the call yields
    // -1 and name ends up empty.
    char text[64] = {};
#ifdef BM_HAVE_MEDIA
    if (TQ_PLAYER_GetHardwareDecoder == nullptr) {
        name.clear();
        return kDecoderUnknown;
    }
#endif
    const int result = LIB(TQ_PLAYER_GetHardwareDecoder, text, static_cast<int>(sizeof text));
    name = text;
    return result;
}
int RealMediaLibs::SetupDecoder(int player, int media, const void* desc, int size)
{
    return LIB(TQ_PLAYER_SetupDecoder, player, media, desc, size, 0);
}
int RealMediaLibs::DecodeFrame(int player, int media, const unsigned char* data, int size,
                               const TQ_FRAME_HEADER& header)
{
    // The header is passed by address together with its byte size.
    return LIB(TQ_PLAYER_DecodeFrame, player, media, data, size, &header, static_cast<int>(sizeof header));
}
int RealMediaLibs::SetFullFillStatus(int player, int fullFill)
{
    return LIB(TQ_PLAYER_SetFullFillStatus, player, fullFill);
}
int RealMediaLibs::SetAudioOff()
{
    return LIB(TQ_PLAYER_SetAudioOff);
}
int RealMediaLibs::CloseDecoder(int player, int media)
{
    return LIB(TQ_PLAYER_CloseDecoder, player, media);
}
int RealMediaLibs::ReleaseAll()
{
    return LIB(TQ_PLAYER_ReleaseAll);
}
