/*
 * Fetches the pointer's picture from the X server and paints it into a frame that has already been
 * grabbed. refresh() stores size, hotspot and pixels together and blend() only reads them, so one
 * fetch can serve several frames. Until a refresh() succeeds the size is 0 × 0 and blend() draws
 * nothing.
 */
#include "platform/x11/CursorOverlay.h"

#include <xcb/xfixes.h>

#include <algorithm>

namespace tarvo::x11 {

bool CursorOverlay::refresh(XcbConnection& x)
{
    if (!x.hasXFixes())
        return false;
    auto image = reply<xcb_xfixes_get_cursor_image_reply_t>(x.get(), xcb_xfixes_get_cursor_image_reply,
                                                            xcb_xfixes_get_cursor_image(x.get()));
    // A failed fetch returns before any member is touched, so the previous picture stays whole.
    if (!image)
        return false;
    width_ = image->width;
    height_ = image->height;
    xhot_ = image->xhot;
    yhot_ = image->yhot;
    const uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(image.get());
    argb_.assign(pixels, pixels + static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_));
    return true;
}

void CursorOverlay::blend(PixelBuffer& frame, int x, int y) const
{
    const int left = x - xhot_;
    const int top = y - yhot_;
    // The bounds count cursor pixels that fall inside the frame: at x = 3 with a hotspot of 8,
    // left is -5 and x0 is 5, so drawing starts in frame column 0.
    const int x0 = std::max(0, -left);
    const int y0 = std::max(0, -top);
    const int x1 = std::min(width_, frame.width() - left);
    const int y1 = std::min(height_, frame.height() - top);
    for (int row = y0; row < y1; ++row) {
        uint8_t* out = frame.row(top + row) + static_cast<std::size_t>(left + x0) * 4;
        const uint32_t* in = argb_.data() + static_cast<std::size_t>(row) * width_ + x0;
        for (int col = x0; col < x1; ++col, out += 4, ++in) {
            const uint32_t p = *in;
            const uint32_t alpha = p >> 24;
            if (alpha == 0)
                continue;
            // The 127 below rounds to nearest: alpha 128 gives keep = 127, and a frame value of
            // 200 becomes (200 × 127 + 127) / 255 = 100.
            const uint32_t keep = 255 - alpha;
            // Premultiplied source over the frame: out = src + out × (1 − α).
            out[0] = static_cast<uint8_t>((p & 0xff) + (out[0] * keep + 127) / 255);
            out[1] = static_cast<uint8_t>(((p >> 8) & 0xff) + (out[1] * keep + 127) / 255);
            out[2] = static_cast<uint8_t>(((p >> 16) & 0xff) + (out[2] * keep + 127) / 255);
            out[3] = 255;
        }
    }
}

}  // namespace tarvo::x11
