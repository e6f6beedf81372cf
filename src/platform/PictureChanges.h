#pragma once

#include <vector>

namespace tarvo {

// A rectangle of a picture, in pixels.
struct PixelRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const PixelRect&) const = default;
};

// Rows [begin, end) of a picture.
struct RowSpan {
    int begin = 0;
    int end = 0;
    bool operator==(const RowSpan&) const = default;
};

// The rows that `rects` touch, cut to a picture `height` rows tall, widened to multiples of
// `alignment` (a colour format's rows of chroma: 2 for 4:2:0) and merged where they meet or
// overlap, top to bottom. Empty rectangles touch nothing.
std::vector<RowSpan> changedRows(const std::vector<PixelRect>& rects, int height, int alignment);

}  // namespace tarvo
