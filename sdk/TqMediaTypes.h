#pragma once

// Stream description and frame records passed from the stream client to the station and on
// to the player.

#include "sdk/TqSdkCommon.h"

TQ_EXTERN_C_BEGIN

enum {
    TQ_VIDEO_CODEC_H264 = 1,
    TQ_VIDEO_CODEC_H265 = 2,
};

enum {
    TQ_AUDIO_CODEC_G711A = 1,
    TQ_AUDIO_CODEC_G711U = 2,
    TQ_AUDIO_CODEC_AAC = 3,
};

typedef struct TQ_VIDEO_DESC {
    int32_t codec;
    int32_t width;
    int32_t height;
    int32_t frameRate;
    int32_t bitRate;
    int32_t extraSize; // bytes used in extra (codec parameter sets)
    uint8_t extra[512];
} TQ_VIDEO_DESC;

TQ_ASSERT_SIZE(TQ_VIDEO_DESC, 536);

typedef struct TQ_AUDIO_DESC {
    int32_t codec;
    int32_t sampleRate;
    int32_t channels;
    int32_t bitsPerSample;
    int32_t extraSize;
    uint8_t extra[256];
} TQ_AUDIO_DESC;

TQ_ASSERT_SIZE(TQ_AUDIO_DESC, 276);

typedef struct TQ_STREAM_DESC {
    int32_t channel;
    int32_t stream;
    int32_t reserved[6];
    uint16_t hasVideo;
    uint16_t hasAudio;
    TQ_VIDEO_DESC video;
    TQ_AUDIO_DESC audio;
} TQ_STREAM_DESC;

TQ_ASSERT_SIZE(TQ_STREAM_DESC, 848);
TQ_ASSERT_OFFSET(TQ_STREAM_DESC, hasVideo, 32);
TQ_ASSERT_OFFSET(TQ_STREAM_DESC, hasAudio, 34);
TQ_ASSERT_OFFSET(TQ_STREAM_DESC, video, 36);
TQ_ASSERT_OFFSET(TQ_STREAM_DESC, audio, 572);

enum {
    TQ_FRAME_FLAG_KEY = 1,
};

// Passed with every frame.
typedef struct TQ_FRAME_INFO {
    uint32_t flags; // TQ_FRAME_FLAG_*
    uint32_t size;
    int64_t timestamp; // microseconds
    void* context;     // the context given to TQ_RTSP_CLINET_LIB_RealPlay
} TQ_FRAME_INFO;

TQ_ASSERT_OFFSET(TQ_FRAME_INFO, flags, 0);
TQ_ASSERT_OFFSET(TQ_FRAME_INFO, timestamp, 8);
TQ_ASSERT_OFFSET(TQ_FRAME_INFO, context, 16);

// What the station hands to TQ_PLAYER_DecodeFrame with each frame (flags and timestamp copied
// from TQ_FRAME_INFO).
typedef struct TQ_FRAME_HEADER {
    uint32_t flags;
    uint32_t reserved;
    int64_t timestamp;
} TQ_FRAME_HEADER;

TQ_ASSERT_SIZE(TQ_FRAME_HEADER, 16);

TQ_EXTERN_C_END
