#pragma once

#include <array>

// The grid shapes offered in the window mode list, in list order.
struct WindowMode {
    int count;
    int rows;
    int cols;
};

inline constexpr std::array<WindowMode, 13> kWindowModes{{
    {1, 1, 1},
    {2, 1, 2},
    {4, 2, 2},
    {6, 2, 3},
    {8, 2, 4},
    {9, 3, 3},
    {12, 3, 4},
    {15, 3, 5},
    {16, 4, 4},
    {20, 4, 5},
    {25, 5, 5},
    {30, 5, 6},
    {36, 6, 6},
}};

// The mode with this window count, or nullptr.
const WindowMode* FindWindowMode(int count);
