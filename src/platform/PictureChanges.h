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

// The rows a converter should make for `rects`: changedRows(), with spans fewer than
// kJoinedGapRows apart joined into one. Each span costs the converter a start of its own, about
// as much as a dozen rows of 1080p (measured: 65 µs against 6 µs a row), so a picture changed in
// many places a few rows apart (a grid of blinking cells) costs less with the rows between
// them converted too.
std::vector<RowSpan> rowsToConvert(const std::vector<PixelRect>& rects, int height, int alignment);
inline constexpr int kJoinedGapRows = 12;

}  // namespace tarvo
