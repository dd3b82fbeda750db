/*
 * Decodes one stream with FFmpeg. SetupVideo and SetupAudio close the previous decoder and open a
 * new one from the description. DecodeVideo and DecodeAudio send one packet and drain every frame
 * it yields. Pictures are converted to BGRA in Present and handed to the window's sink; sound
 * opens an SDL device on its first frame, then is resampled to 16-bit samples and queued there.
 * The public setters, getters, setups, decodes and closes take mutex_, and Present,
 * OpenAudioDevice and CloseAudioDevice run only with it held.
 */
#include "camlib/player/Player.h"

#include "camlib/player/FrameSinkRegistry.h"
#include "camlib/player/HardwareProbe.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <SDL.h>

#include <cstring>

namespace {

// Unknown values map to AV_CODEC_ID_NONE, for which no decoder is found, so the setup returns -1.
AVCodecID VideoCodec(int codec)
{
    switch (codec) {
    case TQ_VIDEO_CODEC_H264:
        return AV_CODEC_ID_H264;
    case TQ_VIDEO_CODEC_H265:
        return AV_CODEC_ID_HEVC;
    default:
        return AV_CODEC_ID_NONE;
    }
}

AVCodecID AudioCodec(int codec)
{
    switch (codec) {
    case TQ_AUDIO_CODEC_G711A:
        return AV_CODEC_ID_PCM_ALAW;
    case TQ_AUDIO_CODEC_G711U:
        return AV_CODEC_ID_PCM_MULAW;
    case TQ_AUDIO_CODEC_AAC:
        return AV_CODEC_ID_AAC;
    default:
        return AV_CODEC_ID_NONE;
    }
}

// Copies the out-of-band setup bytes into memory that the context frees with itself, with the
// zeroed padding FFmpeg needs past the end. A size of zero or less, or beyond the description's
// buffer, leaves the context without extradata.
void SetExtra(AVCodecContext* ctx, const uint8_t* extra, int size, int capacity)
{
    if (size <= 0 || size > capacity)
        return;
    ctx->extradata = static_cast<uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!ctx->extradata)
        return;
    std::memcpy(ctx->extradata, extra, size);
    ctx->extradata_size = size;
}

} // namespace

Player::Player(void* window) : window_(window)
{
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    transfer_ = av_frame_alloc();
}

Player::~Player()
{
    CloseVideo();
    CloseAudio();
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    av_frame_free(&transfer_);
}

void Player::SetDecodeMode(int mode)
{
    std::lock_guard lock(mutex_);
    mode_ = mode;
}

void Player::SetFullFill(bool on)
{
    std::lock_guard lock(mutex_);
    fullFill_ = on;
}

bool Player::HardwareDecoding()
{
    std::lock_guard lock(mutex_);
    return hardware_;
}

int64_t Player::PicturesDecoded()
{
    std::lock_guard lock(mutex_);
    return pictures_;
}

int Player::SetupVideo(const TQ_VIDEO_DESC& desc)
{
    // CloseVideo takes the lock itself and std::mutex is not recursive, so it must run before this
    // lock is taken.
    CloseVideo();
    std::lock_guard lock(mutex_);
    const AVCodec* codec = avcodec_find_decoder(VideoCodec(desc.codec));
    if (!codec)
        return -1;
    video_ = avcodec_alloc_context3(codec);
    if (!video_)
        return -1;
    SetExtra(video_, desc.extra, desc.extraSize, sizeof desc.extra);
    // Many streams share few cores: one thread per decoder, no frame delay.
    video_->thread_count = 1;
    video_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    hardware_ = false;
    // Hardware is used only in hardware mode, with a shared device this decoder supports and a
    // reference that could be made; otherwise decoding stays in software.
    if (mode_ == TQ_DECODE_HARDWARE) {
        const hwprobe::Device& hw = hwprobe::Shared();
        if (hw.device && hwprobe::CodecSupports(codec, hw.type)) {
            video_->hw_device_ctx = av_buffer_ref(hw.device);
            hardware_ = video_->hw_device_ctx != nullptr;
        }
    }
    // Freeing the context also drops any device reference and leaves video_ null, so later
    // DecodeVideo calls return -1.
    if (avcodec_open2(video_, codec, nullptr) < 0) {
        avcodec_free_context(&video_);
        hardware_ = false;
        return -1;
    }
    return 0;
}

int Player::SetupAudio(const TQ_AUDIO_DESC& desc)
{
    CloseAudio();
    std::lock_guard lock(mutex_);
    const AVCodec* codec = avcodec_find_decoder(AudioCodec(desc.codec));
    if (!codec)
        return -1;
    audio_ = avcodec_alloc_context3(codec);
    if (!audio_)
        return -1;
    audioDeviceFailed_ = false;
    // A non-positive rate becomes 8000 Hz, and a channel count outside 1 to 8 becomes mono with
    // FFmpeg's default layout.
    audio_->sample_rate = desc.sampleRate > 0 ? desc.sampleRate : 8000;
    av_channel_layout_default(&audio_->ch_layout, desc.channels > 0 && desc.channels <= 8 ? desc.channels : 1);
    SetExtra(audio_, desc.extra, desc.extraSize, sizeof desc.extra);
    if (avcodec_open2(audio_, codec, nullptr) < 0) {
        avcodec_free_context(&audio_);
        return -1;
    }
    return 0;
}

int Player::DecodeVideo(const unsigned char* data, int size, int64_t timestamp)
{
    std::lock_guard lock(mutex_);
    if (!video_ || !data || size <= 0)
        return -1;
    // The decoder copies what it keeps; the frame stays the caller's.
    packet_->data = const_cast<uint8_t*>(data);
    packet_->size = size;
    packet_->pts = timestamp;
    int rc = avcodec_send_packet(video_, packet_);
    // The caller's buffer is detached at once, so the reused packet never points at it after this
    // call.
    packet_->data = nullptr;
    packet_->size = 0;
    if (rc < 0 && rc != AVERROR(EAGAIN))
        return -1; // corrupt data: skip this frame
    // EAGAIN still reaches this loop. One packet may yield zero or more pictures, and both frames
    // are unreferenced before the next receive.
    while (avcodec_receive_frame(video_, frame_) == 0) {
        AVFrame* picture = frame_;
        // Pictures in device memory are first copied into transfer_. One whose copy fails is
        // dropped, and the loop goes on.
        if (frame_->hw_frames_ctx) {
            if (av_hwframe_transfer_data(transfer_, frame_, 0) < 0) {
                av_frame_unref(frame_);
                continue;
            }
            picture = transfer_;
        }
        Present(picture);
        av_frame_unref(transfer_);
        av_frame_unref(frame_);
    }
    return 0;
}

void Player::Present(AVFrame* frame)
{
    // Bounding each side to 8192 caps the buffer at 8192 × 8192 × 4 bytes, 256 MiB.
    if (frame->width <= 0 || frame->height <= 0 || frame->width > 8192 || frame->height > 8192)
        return;
    // The cached scaler is reused while size and pixel format stay the same and rebuilt when they
    // change. The size is kept and only the format becomes BGRA.
    sws_ =
        sws_getCachedContext(sws_, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), frame->width,
                             frame->height, AV_PIX_FMT_BGRA, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    if (!sws_)
        return;
    // Rows are packed: a 1920-pixel row is 7680 bytes, so 1080 rows take 8,294,400 bytes.
    int stride = frame->width * 4;
    pixels_.resize(static_cast<size_t>(stride) * frame->height);
    uint8_t* dst[4] = {pixels_.data(), nullptr, nullptr, nullptr};
    int dstStride[4] = {stride, 0, 0, 0};
    sws_scale(sws_, frame->data, frame->linesize, 0, frame->height, dst, dstStride);
    ++pictures_;
    // The sink runs with mutex_ held and reads pixels_ directly. The next picture overwrites it,
    // so a sink that keeps a picture must copy it.
    FrameSinkRegistry::Deliver(window_, pixels_.data(), frame->width, frame->height, stride, fullFill_ ? 1 : 0);
}

int Player::DecodeAudio(const unsigned char* data, int size)
{
    std::lock_guard lock(mutex_);
    if (!audio_ || !data || size <= 0)
        return -1;
    packet_->data = const_cast<uint8_t*>(data);
    packet_->size = size;
    int rc = avcodec_send_packet(audio_, packet_);
    packet_->data = nullptr;
    packet_->size = 0;
    if (rc < 0 && rc != AVERROR(EAGAIN))
        return -1;
    while (avcodec_receive_frame(audio_, frame_) == 0) {
        int channels = frame_->ch_layout.nb_channels;
        // The device is opened from the first decoded frame's real rate and channels, and a
        // failure is remembered so it is not retried per frame.
        if (audioDevice_ == 0 && !audioDeviceFailed_) {
            OpenAudioDevice(frame_->sample_rate, channels);
            audioDeviceFailed_ = audioDevice_ == 0;
        }
        if (audioDevice_ != 0 && swr_) {
            int out = swr_get_out_samples(swr_, frame_->nb_samples);
            // The buffer holds out samples per device channel at 2 bytes each, interleaved.
            samples_.resize(static_cast<size_t>(out > 0 ? out : 0) * deviceChannels_ * 2);
            uint8_t* dst[1] = {samples_.data()};
            int n = swr_convert(swr_, dst, out, const_cast<const uint8_t**>(frame_->extended_data), frame_->nb_samples);
            // Half a second queued at most: a late device drops sound, never piles it up.
            if (n > 0 && SDL_GetQueuedAudioSize(audioDevice_) < static_cast<Uint32>(deviceRate_ * deviceChannels_)) {
                // n counts samples per channel. At 8000 Hz mono the limit is 8000 queued bytes,
                // i.e. 4000 samples.
                SDL_QueueAudio(audioDevice_, samples_.data(), static_cast<Uint32>(n * deviceChannels_ * 2));
            }
        }
        av_frame_unref(frame_);
    }
    return 0;
}

void Player::OpenAudioDevice(int sampleRate, int channels)
{
    // No audio subsystem (no device on this machine): stay silent.
    if (SDL_WasInit(SDL_INIT_AUDIO) == 0 || sampleRate <= 0 || channels <= 0)
        return;
    SDL_AudioSpec want{};
    SDL_AudioSpec have{};
    want.freq = sampleRate;
    want.format = AUDIO_S16SYS;
    want.channels = static_cast<Uint8>(channels > 2 ? 2 : channels);
    want.samples = 512;
    // Asks for native-endian 16-bit samples and at most two channels. SDL may grant another rate
    // or channel count, and the resampler converts to exactly what was granted.
    audioDevice_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have,
                                       SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_CHANNELS_CHANGE);
    if (audioDevice_ == 0)
        return;
    deviceRate_ = have.freq;
    deviceChannels_ = have.channels;
    AVChannelLayout outLayout;
    av_channel_layout_default(&outLayout, deviceChannels_);
    if (swr_alloc_set_opts2(&swr_, &outLayout, AV_SAMPLE_FMT_S16, deviceRate_, &audio_->ch_layout, audio_->sample_fmt,
                            audio_->sample_rate, 0, nullptr) < 0 ||
        swr_init(swr_) < 0) {
        // Closing leaves audioDevice_ zero, which DecodeAudio records as a failed open.
        CloseAudioDevice();
        return;
    }
    // SDL opens devices paused; this starts playback of the queue.
    SDL_PauseAudioDevice(audioDevice_, 0);
}

void Player::CloseAudioDevice()
{
    if (audioDevice_ != 0)
        SDL_CloseAudioDevice(audioDevice_);
    audioDevice_ = 0;
    swr_free(&swr_);
}

void Player::CloseVideo()
{
    std::lock_guard lock(mutex_);
    avcodec_free_context(&video_);
    hardware_ = false;
    sws_freeContext(sws_);
    sws_ = nullptr;
}

void Player::CloseAudio()
{
    std::lock_guard lock(mutex_);
    CloseAudioDevice();
    avcodec_free_context(&audio_);
}

void Player::AudioOff()
{
    std::lock_guard lock(mutex_);
    CloseAudioDevice();
    // Sound comes back with the next audio setup.
    avcodec_free_context(&audio_);
}
