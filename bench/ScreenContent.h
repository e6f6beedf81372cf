#pragma once

#include "platform/PixelBuffer.h"

#include <cstdint>
#include <vector>

namespace tarvo::bench {

// Screen-like pictures: a static sidebar and title bar, and a text area that scrolls two rows
// per frame, drawn with sharp-edged glyphs. Not noise: encoders meet what a desktop shows.
class ScreenContent {
public:
    ScreenContent(int width, int height);
    void render(int frame, PixelBuffer& into) const;

private:
    int width_;
    int height_;
    int scrollRange_;
    std::vector<uint32_t> page_;  // width × (height + scrollRange) BGRA pixels
};

}  // namespace tarvo::bench
