#pragma once

// TqPlayer: decodes a camera's frames and hands the pictures to the frame sink of the window
// the player was created for; plays the sound (silently when the machine has no audio device).

#include "sdk/TqMediaTypes.h"

TQ_EXTERN_C_BEGIN

enum {
    TQ_MEDIA_AUDIO = 0,
    TQ_MEDIA_VIDEO = 1,
};

enum {
    TQ_DECODE_SOFTWARE = 0,
    TQ_DECODE_HARDWARE = 2, // falls back to software when the machine has no decoding device
};

// One decoded picture, 32-bit BGRA (byte order B, G, R, A), valid only during the call.
// Runs on the stream's thread.
typedef void (*TQ_PLAYER_FrameSink)(void* window, const uint8_t* pixels, int width, int height, int stride,
                                    int fullFill, void* user);

int TQ_PLAYER_Init(void);
// The video widget registers its sink under its window handle before the player is created
// for it; null clears the registration.
int TQ_PLAYER_SetFrameSink(void* window, TQ_PLAYER_FrameSink sink, void* user);
int TQ_PLAYER_CreatePlayer(void* window);
int TQ_PLAYER_SetDecodeMode(int player, int mode);
// The device TQ_DECODE_HARDWARE decodes on, looked for once per process and quietly: 0 and its
// name ("vaapi", "vdpau", "cuda"; cut to size - 1 bytes) when the machine has one, -1 when
// hardware mode decodes in software.
int TQ_PLAYER_GetHardwareDecoder(char* name, int size);
int TQ_PLAYER_SetupDecoder(int player, int media, const void* desc, int descSize, int reserved);
int TQ_PLAYER_DecodeFrame(int player, int media, const unsigned char* data, int size, const void* header,
                          int headerSize);
int TQ_PLAYER_SetFullFillStatus(int player, int fullFill);
int TQ_PLAYER_SetAudioOff(void);
int TQ_PLAYER_CloseDecoder(int player, int media);
int TQ_PLAYER_ReleaseAll(void);

TQ_EXTERN_C_END
