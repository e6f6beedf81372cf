/*
 * Hands out shared-memory frames and recycles them by reference count. warmUp() comes first, then
 * acquire() and grab() for each picture; a frame is free again by itself once the last outside
 * pointer to its pixels goes. grab() leaves the picture in the frame's own row layout, with zeros
 * to its right and below it.
 */
#include "platform/x11/ShmFramePool.h"

#include <algorithm>
#include <cstring>

namespace tarvo::x11 {

ShmFramePool::ShmFramePool(XcbConnection& x, int width, int height, int depth)
{
    const std::size_t bytesPerRow = PixelBuffer::alignedBytesPerRow(width);
    frames_.resize(static_cast<std::size_t>(std::max(depth, 1)));
    for (auto& frame : frames_) {
        frame.image = std::make_unique<ShmImage>(x, bytesPerRow * static_cast<std::size_t>(height));
        frame.pixels = std::make_shared<PixelBuffer>(width, height, bytesPerRow, frame.image->data(),
                                                     frame.image->memory());
    }
}

void ShmFramePool::warmUp(xcb_drawable_t drawable, int16_t x, int16_t y, uint16_t width, uint16_t height)
{
    if (width == 0 || height == 0)
        return;
    // Writes without asking whether a frame is held, so this must run before acquire() has handed
    // one out.
    for (auto& frame : frames_)
        grab(frame, drawable, x, y, width, height);
}

ShmFramePool::Frame* ShmFramePool::acquire()
{
    // A count of 1 is the pool's own pointer.
    for (auto& frame : frames_)
        if (frame.pixels.use_count() == 1)
            return &frame;
    return nullptr;
}

bool ShmFramePool::grab(Frame& frame, xcb_drawable_t drawable, int16_t x, int16_t y, uint16_t width,
                        uint16_t height)
{
    PixelBuffer& pixels = *frame.pixels;
    if (width > pixels.width() || height > pixels.height() || !frame.image->grab(drawable, x, y, width, height))
        return false;
    // The server packs rows `width` × 4 bytes apart. Spread them out to the frame's row
    // length, last row first so that no row is overwritten before it has moved; a display
    // whose rows are already aligned needs nothing.
    const std::size_t packed = static_cast<std::size_t>(width) * 4;
    const std::size_t frameRow = static_cast<std::size_t>(pixels.width()) * 4;
    // With rows of 7680 bytes (1920 pixels), a grab 100 pixels wide has packed = 400: row 1 moves
    // from byte 400 to byte 7680, and the 7280 bytes after it are cleared.
    if (packed != pixels.bytesPerRow()) {
        for (int row = height - 1; row >= 0; --row) {
            uint8_t* out = pixels.row(row);
            std::memmove(out, pixels.baseAddress() + packed * static_cast<std::size_t>(row), packed);
            std::memset(out + packed, 0, frameRow - packed);
        }
    }
    // A reused frame still holds an older picture below a shorter grab.
    for (int row = height; row < pixels.height(); ++row)
        std::memset(pixels.row(row), 0, frameRow);
    return true;
}

}  // namespace tarvo::x11
