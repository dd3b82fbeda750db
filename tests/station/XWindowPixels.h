#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// An X window's pixels as the server shows them, read on a connection of the caller's own to
// $DISPLAY (Xlib stays out of the Qt sources: its macros clash with Qt's names).
struct WindowPixels {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> rgb; // 0xRRGGBB, row after row; empty when the window could not be read

    uint32_t At(int x, int y) const { return rgb[static_cast<size_t>(y) * static_cast<size_t>(width) + x]; }
};

// The whole window; a 24-bit TrueColor screen is assumed (the tests' Xvfb).
WindowPixels ReadWindowPixels(unsigned long window);
