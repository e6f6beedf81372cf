/*
 * Reduces changed rectangles to sorted, separate row spans, widened to an alignment and kept
 * within the picture. rowsToConvert() builds on changedRows() and also joins spans with only a
 * small gap between them.
 */
#include "platform/PictureChanges.h"

#include <algorithm>

namespace tarvo {

std::vector<RowSpan> changedRows(const std::vector<PixelRect>& rects, int height, int alignment)
{
    // An alignment below 1 counts as 1, which keeps the divisions below from dividing by zero.
    const int align = std::max(alignment, 1);
    std::vector<RowSpan> spans;
    for (const PixelRect& rect : rects) {
        if (rect.width <= 0 || rect.height <= 0)
            continue;
        const int top = std::max(rect.y, 0);
        const int bottom = std::min(rect.y + rect.height, height);
        if (top >= bottom)
            continue;
        // Rounding up can pass the last row, so the end is clipped again: with alignment 2 and
        // height 9, rows 3 to 9 become 2 to 9, not 10.
        spans.push_back({top / align * align, std::min((bottom + align - 1) / align * align, height)});
    }
    std::sort(spans.begin(), spans.end(), [](const RowSpan& a, const RowSpan& b) { return a.begin < b.begin; });
    std::vector<RowSpan> merged;
    for (const RowSpan& span : spans) {
        // Sorting by begin lets one look at the last span suffice; max() keeps its end when the
        // new span lies inside it.
        if (!merged.empty() && span.begin <= merged.back().end)
            merged.back().end = std::max(merged.back().end, span.end);
        else
            merged.push_back(span);
    }
    return merged;
}

std::vector<RowSpan> rowsToConvert(const std::vector<PixelRect>& rects, int height, int alignment)
{
    std::vector<RowSpan> joined;
    for (const RowSpan& span : changedRows(rects, height, alignment)) {
        // Spans from changedRows() never touch, so the gap is above zero and the later span has
        // the later end.
        if (!joined.empty() && span.begin - joined.back().end < kJoinedGapRows)
            joined.back().end = span.end;
        else
            joined.push_back(span);
    }
    return joined;
}

}  // namespace tarvo
