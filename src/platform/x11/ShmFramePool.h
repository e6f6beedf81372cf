#pragma once

#include "platform/PixelBuffer.h"
#include "platform/x11/ShmImage.h"

#include <memory>
#include <vector>

namespace tarvo::x11 {

// Frames the X server grabs straight into: each is a shared-memory segment seen as a
// PixelBuffer, so a picture reaches the writer without a copy. A frame is grabbed into again
// only once nothing downstream holds it; `depth` of them exist, all made up front.
class ShmFramePool {
public:
    struct Frame {
        std::unique_ptr<ShmImage> image;
        std::shared_ptr<PixelBuffer> pixels;
    };

    ShmFramePool(XcbConnection& x, int width, int height, int depth);

    // Has the server write into every frame once, before the recording's first grab. Its first
    // write into fresh shared memory faults in each page, which for a 3840×2160 frame takes
    // several frame intervals and would otherwise cost the first frames of the recording.
    void warmUp(xcb_drawable_t drawable, int16_t x, int16_t y, uint16_t width, uint16_t height);

    // A frame nothing else holds, or null when every one is still in use downstream.
    Frame* acquire();

    // Grabs `width` × `height` pixels of `drawable` at (x, y) into `frame`; where that is less
    // than the frame, the rest is black. False when the drawable is gone or the area lies
    // outside it.
    static bool grab(Frame& frame, xcb_drawable_t drawable, int16_t x, int16_t y, uint16_t width, uint16_t height);

private:
    std::vector<Frame> frames_;
};

}  // namespace tarvo::x11
