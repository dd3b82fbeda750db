/*
 * A linear search of kWindowModes by window count; a count not listed gives nullptr.
 */
#include "station/WindowModes.h"

const WindowMode* FindWindowMode(int count)
{
    for (const WindowMode& m : kWindowModes) {
        if (m.count == count) {
            return &m;
        }
    }
    return nullptr;
}
