/*
 * Drives each camera's live stream into its window's player. StartStream opens the stream, using
 * the camera's own URL when the SDK gives one and otherwise its address and stream port, and
 * stores this object in the device. The static DataCallBack gets the device as its context, so it
 * can reach OnData through it. OnData sets up the decoders from the stream description, then feeds
 * each video or audio frame to the player. StopStream, StopPlayers and ReleaseAll undo this work:
 * streams first, decoders after.
 */
#include "station/CLiveVideo.h"

#include "app/BenchmateApp.h"
#include "station/CDevice.h"
#include "station/CameraSdk.h"
#include "station/MediaLibs.h"

CLiveVideo::CLiveVideo(CBenchmateApp& app, ICameraSdk& sdk, IMediaLibs& libs) : app_(app), sdk_(sdk), libs_(libs) {}

int CLiveVideo::InitLib()
{
    return libs_.RtspInit();
}

// Negative windows are ignored. A window past the end grows the list and fills the new places with
// 0 (no player); for example, window 5 on a list of 2 leaves entries 2 to 4 at 0.
void CLiveVideo::SetPlayer(int window, int player)
{
    if (window < 0) {
        return;
    }
    if (static_cast<size_t>(window) >= players_.size()) {
        players_.resize(static_cast<size_t>(window) + 1, 0);
    }
    players_[static_cast<size_t>(window)] = player;
}

int CLiveVideo::StartStream(CDevice& d, int channel, int stream)
{
    // Only a logged-in camera with a positive login handle gets a stream; any other gets -1.
    if (d.m_logined != 1 || d.m_loginHandle <= 0) {
        return -1;
    }
    // Asking again for the stream and channel already playing succeeds without touching them.
    if (stream == d.m_currentStream && channel == d.m_currentChannel) {
        return 0;
    }
    // A different stream replaces the playing one. The old play handle is stopped and cleared
    // first, so its late frames no longer match the device's handle in OnData.
    if (d.m_currentStream != -1) {
        if (d.m_playHandle != 0) {
            libs_.StopRealPlay(d.m_playHandle);
        }
        d.m_playHandle = 0;
        d.m_currentStream = -1;
    }
    d.m_currentStream = stream;
    // The record's own credentials are used unless both are empty; then the device's defaults are
    // used.
    std::string user = d.m_record.userName;
    std::string pass = d.m_record.password;
    if (user.empty() && pass.empty()) {
        user = d.m_defaultUser;
        pass = d.m_defaultPassword;
    }
    // DataCallBack finds this object only through the device, so the device must point here before
    // any frame can arrive.
    d.m_video = this;
    // An ONVIF camera names its stream's URL (on its own address); a native one's is built
    // from the address and stream port.
    char url[1024] = {};
    // A zero from GetStreamUrl means url holds the camera's stream URL; any other result falls
    // back to address, channel, stream and stream port. Either call returns the play handle, and
    // only a positive one counts as started.
    const int candidate = sdk_.GetStreamUrl(d.m_loginHandle, channel, stream, url, static_cast<int>(sizeof url)) == 0
                              ? libs_.RealPlayUrl(url, user.c_str(), pass.c_str(), &CLiveVideo::DataCallBack, &d)
                              : libs_.RealPlay(d.m_record.ipAddr, channel, stream, user.c_str(), pass.c_str(),
                                               d.m_record.streamPort, &CLiveVideo::DataCallBack, &d);
    sdk_.CreateIFrame(d.m_loginHandle, channel, d.m_currentStream);
    if (candidate <= 0) {
        return -1;
    }
    // Stream 0 turns the player's full-fill status on; any other stream turns it off.
    if (d.m_player != 0) {
        libs_.SetFullFillStatus(d.m_player, stream == 0 ? 1 : 0);
    }
    // Channel and handle are stored only on success. They are what the same-stream check above and
    // OnData compare against.
    d.m_currentChannel = channel;
    d.m_playHandle = candidate;
    return 0;
}

void CLiveVideo::StopStream(CDevice& d)
{
    if (d.m_playHandle != 0) {
        libs_.StopRealPlay(d.m_playHandle); // joins the stream's thread
    }
    // Clearing the handle and stream makes the next StartStream open afresh, even for the same
    // stream.
    d.m_playHandle = 0;
    d.m_currentStream = -1;
    // Both decoders close, so the next stream's description must set them up again.
    if (const int player = d.m_player; player != 0) {
        libs_.CloseDecoder(player, TQ_MEDIA_AUDIO);
        libs_.CloseDecoder(player, TQ_MEDIA_VIDEO);
    }
}

void CLiveVideo::StopAllRealPlay()
{
    libs_.StopAllRealPlay();
}

void CLiveVideo::StopPlayers()
{
    for (int player : players_) {
        if (player != 0) {
            libs_.SetAudioOff();
            libs_.CloseDecoder(player, TQ_MEDIA_AUDIO);
            libs_.CloseDecoder(player, TQ_MEDIA_VIDEO);
        }
    }
}

void CLiveVideo::ReleaseAll()
{
    // The streams end first: a frame must never reach a player that is already released.
    libs_.RtspRelease();
    libs_.ReleaseAll();
}

// Data without info, a device context or a positive size is dropped, as is data for a device that
// no CLiveVideo started. The callback always returns 0.
int CLiveVideo::DataCallBack(int playHandle, int kind, const unsigned char* data, int size, const TQ_FRAME_INFO* info)
{
    if (info == nullptr || info->context == nullptr || data == nullptr || size <= 0) {
        return 0;
    }
    auto* d = static_cast<CDevice*>(info->context);
    auto* video = static_cast<CLiveVideo*>(d->m_video);
    if (video != nullptr) {
        video->OnData(*d, playHandle, kind, data, size, *info);
    }
    return 0;
}

void CLiveVideo::OnData(CDevice& d, int playHandle, int kind, const unsigned char* data, int size,
                        const TQ_FRAME_INFO& info)
{
    const int player = d.m_player;
    if (playHandle != d.m_playHandle || player == 0) {
        return; // a stream being replaced, or a window without a player
    }
    // The stream description comes before the frames. It picks the decode mode and sets up the
    // video decoder, and the audio decoder only when the stream has audio. A description shorter
    // than TQ_STREAM_DESC, or one without video, sets up nothing.
    if (kind == TQ_DATA_STREAM_DESC) {
        if (static_cast<size_t>(size) < sizeof(TQ_STREAM_DESC)) {
            return;
        }
        const auto* desc = reinterpret_cast<const TQ_STREAM_DESC*>(data);
        if (desc->hasVideo == 0) {
            return;
        }
        // The app's hardware-decoder setting is read at each description, so a change takes effect
        // with the next stream that is set up.
        const int mode = app_.m_hwDecoder == 1 ? TQ_DECODE_HARDWARE : TQ_DECODE_SOFTWARE;
        LogDecoder(mode);
        libs_.SetDecodeMode(player, mode);
        libs_.SetupDecoder(player, TQ_MEDIA_VIDEO, &desc->video, static_cast<int>(sizeof desc->video));
        if (desc->hasAudio != 0) {
            libs_.SetupDecoder(player, TQ_MEDIA_AUDIO, &desc->audio, static_cast<int>(sizeof desc->audio));
        }
        return;
    }
    // Only the info's flags and timestamp go with a frame into the decoder. Data kinds other than
    // video and audio frames are dropped.
    TQ_FRAME_HEADER header{};
    header.flags = info.flags;
    header.timestamp = info.timestamp;
    if (kind == TQ_DATA_VIDEO_FRAME) {
        libs_.DecodeFrame(player, TQ_MEDIA_VIDEO, data, size, header);
    } else if (kind == TQ_DATA_AUDIO_FRAME) {
        libs_.DecodeFrame(player, TQ_MEDIA_AUDIO, data, size, header);
    }
}

void CLiveVideo::LogDecoder(int mode)
{
    // exchange checks and updates in one step across stream threads, so only the thread that
    // changes the stored mode writes a line. For example, going from -1 to hardware logs once, and
    // a second hardware stream logs nothing.
    if (loggedMode_.exchange(mode) == mode) {
        return;
    }
    if (mode != TQ_DECODE_HARDWARE) {
        app_.WriteLog("视频解码: 软解");
        return;
    }
    std::string device;
    // A result of 0 means a device was found and named in device. kDecoderUnknown means hardware
    // decoding with no known device. Anything else is logged as falling back to software decoding.
    const int found = libs_.HardwareDecoder(device);
    if (found == 0) {
        app_.WriteLog("视频解码: 硬解 (%s)", device.c_str());
    } else if (found == IMediaLibs::kDecoderUnknown) {
        app_.WriteLog("视频解码: 硬解 (解码设备未知)");
    } else {
        app_.WriteLog("视频解码: 没有可用的硬解设备, 使用软解");
    }
}
