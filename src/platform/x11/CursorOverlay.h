#pragma once

#include "platform/PixelBuffer.h"
#include "platform/x11/XcbConnection.h"

#include <cstdint>
#include <vector>

namespace tarvo::x11 {

// The pointer's picture from XFixes, drawn over a grabbed frame at its hotspot.
class CursorOverlay {
public:
    // Fetches the current cursor image; false when XFixes cannot give one.
    bool refresh(XcbConnection& x);
    // Draws the pointer whose position is (x, y) in the frame's pixels; parts outside are cut.
    void blend(PixelBuffer& frame, int x, int y) const;
    // Where blend() draws the pointer at (x, y), in the frame's pixels (not cut to the frame).
    PixelRect area(int x, int y) const { return {x - xhot_, y - yhot_, width_, height_}; }

private:
    int width_ = 0;
    int height_ = 0;
    int xhot_ = 0;
    int yhot_ = 0;
    std::vector<uint32_t> argb_;  // premultiplied alpha, as XFixes delivers it
};

}  // namespace tarvo::x11
