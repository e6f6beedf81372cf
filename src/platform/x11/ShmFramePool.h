#pragma once

#include "platform/PixelBuffer.h"
#include "platform/x11/ShmImage.h"

#include <memory>
#include <vector>

namespace tarvo::x11 {

// Frames the X server grabs straight into: each is a shared-memory segment seen as a
// PixelBuffer, so a picture reaches the writer without a copy. A frame is grabbed into again
// only once nothing downstream holds it; at most `depth` exist, made as they are first needed.
class ShmFramePool {
public:
    struct Frame {
        std::unique_ptr<ShmImage> image;
        std::shared_ptr<PixelBuffer> pixels;
    };

    ShmFramePool(XcbConnection& x, int width, int height, int depth);

    // A frame nothing else holds, or null when every one is still in use downstream.
    Frame* acquire();

    // Grabs `width` × `height` pixels of `drawable` at (x, y) into `frame`; where that is less
    // than the frame, the rest is black. False when the drawable is gone or the area lies
    // outside it.
    static bool grab(Frame& frame, xcb_drawable_t drawable, int16_t x, int16_t y, uint16_t width, uint16_t height);

private:
    XcbConnection& x_;
    int width_;
    int height_;
    int depth_;
    std::vector<Frame> frames_;
};

}  // namespace tarvo::x11
