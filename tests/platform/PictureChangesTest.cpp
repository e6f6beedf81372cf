/*
 * Turns lists of changed rectangles into row spans and compares them with expected tables, first
 * for the exact rows touched, then for the rows worth converting. Spans are half-open, from the
 * first row to one past the last, and come out sorted and disjoint whatever the order of the
 * rectangles.
 */
#include "platform/PictureChanges.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

TEST(ChangedRows, WidenToTheAlignmentCutToThePictureAndMerge)
{
    struct Case {
        const char* name;
        // Each rectangle is x, y, width, height; the expected spans depend on y and height, and on
        // width only when it is zero.
        std::vector<PixelRect> rects;
        int alignment;
        std::vector<RowSpan> rows;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, 2, {}},
        {"even edges stay", {{5, 4, 3, 6}}, 2, {{4, 10}}},
        {"odd edges widen outward", {{5, 3, 3, 6}}, 2, {{2, 10}}},
        {"no widening without subsampling", {{5, 3, 3, 6}}, 1, {{3, 9}}},
        {"past the edges is cut", {{0, -4, 3, 6}, {0, 60, 3, 10}}, 2, {{0, 2}, {60, 64}}},
        {"wholly outside or empty touches nothing", {{0, 70, 3, 3}, {0, -9, 3, 3}, {0, 5, 0, 4}, {0, 5, 4, 0}}, 2, {}},
        {"overlapping and touching merge, in order", {{0, 30, 1, 4}, {0, 10, 1, 5}, {0, 14, 1, 6}, {0, 20, 1, 2}},
         2, {{10, 22}, {30, 34}}},
        {"widening makes neighbours meet", {{0, 3, 1, 2}, {0, 6, 1, 1}}, 4, {{0, 8}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(changedRows(c.rects, 64, c.alignment), c.rows);
    }
}

TEST(RowsToConvert, SpansAFewRowsApartAreJoined)
{
    struct Case {
        const char* name;
        std::vector<PixelRect> rects;
        std::vector<RowSpan> rows;
    };
    // A grid of cells 8 rows tall, one every 16 rows: 68 spans apart, one joined.
    std::vector<PixelRect> grid;
    // The last cell starts at 1072 and ends exactly at 1080; the gaps of 8 rows between cells are
    // small enough to be bridged.
    for (int y = 0; y + 8 <= 1080; y += 16)
        grid.push_back({100, y, 40, 8});
    const std::vector<Case> cases = {
        {"one change", {{0, 100, 8, 8}}, {{100, 108}}},
        {"10 rows apart: one span", {{0, 100, 8, 8}, {0, 118, 8, 8}}, {{100, 126}}},
        {"12 rows apart: two", {{0, 100, 8, 8}, {0, 120, 8, 8}}, {{100, 108}, {120, 128}}},
        {"a grid of cells", grid, {{0, 1080}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rowsToConvert(c.rects, 1080, 2), c.rows);
    }
}

}  // namespace
}  // namespace tarvo
