/*
 * Copies a viewable X window's pixels into a WindowPixels as 0xRRGGBB, row by row, over a
 * connection it opens and closes itself. X errors are silenced for the duration, so a vanished or
 * unmapped window gives an empty result.
 */
#include "tests/station/XWindowPixels.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

// Returning 0 makes Xlib carry on instead of exiting on errors like BadWindow.
int IgnoreXError(Display*, XErrorEvent*)
{
    return 0;
}

} // namespace

WindowPixels ReadWindowPixels(unsigned long window)
{
    WindowPixels out;
    Display* display = XOpenDisplay(nullptr);
    // No display leaves width, height and rgb empty.
    if (display == nullptr) {
        return out;
    }
    // A window that is gone or not mapped is an empty answer, not the end of the test program.
    auto* const previous = XSetErrorHandler(IgnoreXError);
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes) != 0 && attributes.map_state == IsViewable) {
        if (XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                                      static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap)) {
            out.width = attributes.width;
            out.height = attributes.height;
            out.rgb.resize(static_cast<size_t>(out.width) * static_cast<size_t>(out.height));
            size_t at = 0;
            for (int y = 0; y < out.height; ++y) {
                // With 32 bits per pixel in LSBFirst order, bytes 0..2 are the low 24 bits, so
                // this equals the slow path's masked value.
                if (image->bits_per_pixel == 32 && image->byte_order == LSBFirst) {
                    // the usual layout: whole rows at once
                    const auto* row = reinterpret_cast<const unsigned char*>(image->data) +
                                      static_cast<size_t>(y) * static_cast<size_t>(image->bytes_per_line);
                    for (int x = 0; x < out.width; ++x, row += 4) {
                        out.rgb[at++] = static_cast<uint32_t>(row[0]) | static_cast<uint32_t>(row[1]) << 8 |
                                        static_cast<uint32_t>(row[2]) << 16;
                    }
                } else {
                    for (int x = 0; x < out.width; ++x) {
                        // XGetPixel covers any other depth or byte order.
                        out.rgb[at++] = static_cast<uint32_t>(XGetPixel(image, x, y) & 0xFFFFFFu);
                    }
                }
            }
            XDestroyImage(image);
        }
    }
    // Flushing before restoring the handler makes errors raised above reach IgnoreXError rather
    // than the previous handler.
    XSync(display, False);
    XSetErrorHandler(previous);
    XCloseDisplay(display);
    return out;
}
