#pragma once

#include "sdk/TqPlayer.h"

// The frame sinks that video widgets register for their windows.
class FrameSinkRegistry {
public:
    static void Set(void* window, TQ_PLAYER_FrameSink sink, void* user);
    // Calls the window's sink with the picture, if one is registered. The registry's lock is
    // held during the call, so a widget that unregisters is never called afterwards.
    static void Deliver(void* window, const uint8_t* pixels, int width, int height, int stride, int fullFill);
};
