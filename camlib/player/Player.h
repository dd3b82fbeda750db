#pragma once

#include "sdk/TqPlayer.h"

#include <cstdint>
#include <mutex>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;
struct SwsContext;

// One player: decodes the video and audio of one stream, converts pictures to BGRA for the
// frame sink of its window and queues sound on its audio device. Calls come from the stream's
// thread and the station's thread; one lock keeps them apart.
class Player {
public:
    explicit Player(void* window);
    ~Player();
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    void SetDecodeMode(int mode);
    void SetFullFill(bool on);
    int SetupVideo(const TQ_VIDEO_DESC& desc);
    int SetupAudio(const TQ_AUDIO_DESC& desc);
    int DecodeVideo(const unsigned char* data, int size, int64_t timestamp);
    int DecodeAudio(const unsigned char* data, int size);
    void CloseVideo();
    void CloseAudio();
    void AudioOff();

    void* Window() const { return window_; }
    // Whether the last video setup got a hardware decoder.
    bool HardwareDecoding();
    int64_t PicturesDecoded();

private:
    void Present(AVFrame* frame);
    void OpenAudioDevice(int sampleRate, int channels);
    void CloseAudioDevice();

    void* const window_;
    std::mutex mutex_;
    int mode_ = TQ_DECODE_SOFTWARE;
    bool fullFill_ = false;
    AVCodecContext* video_ = nullptr;
    bool hardware_ = false;
    AVCodecContext* audio_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVFrame* transfer_ = nullptr;
    SwsContext* sws_ = nullptr;
    SwrContext* swr_ = nullptr;
    std::vector<uint8_t> pixels_;
    std::vector<uint8_t> samples_;
    uint32_t audioDevice_ = 0;
    bool audioDeviceFailed_ = false; // tried once per audio setup, not once per frame
    int deviceRate_ = 0;
    int deviceChannels_ = 0;
    int64_t pictures_ = 0;
};
