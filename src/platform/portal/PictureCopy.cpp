/*
 * Cuts a region out of a borrowed 4-byte-per-pixel picture, and copies such a picture into a
 * caller's buffer in blue, green, red order. The crop only moves the pointer and shrinks the size,
 * so its result borrows the same memory and lives no longer than the original. The copy covers the
 * size both sides share and zeroes what is left of the target.
 */
#include "platform/portal/PictureCopy.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace tarvo::portal {

namespace {

// Where blue, green and red lie in a source pixel of each order.
std::array<int, 3> bgrOffsets(PixelOrder order)
{
    switch (order) {
    case PixelOrder::bgrx:
        return {0, 1, 2};
    case PixelOrder::rgbx:
        return {2, 1, 0};
    case PixelOrder::xrgb:
        return {3, 2, 1};
    case PixelOrder::xbgr:
        return {1, 2, 3};
    }
    return {0, 1, 2};
}

}  // namespace

LentPicture cropPicture(const LentPicture& picture, const Rect& region)
{
    if (region.width <= 0 || region.height <= 0)
        return picture;
    const int left = std::clamp(static_cast<int>(region.x), 0, picture.width);
    const int top = std::clamp(static_cast<int>(region.y), 0, picture.height);
    LentPicture part = picture;
    // Stride stays that of the whole picture, so rows still step over its full width. With a
    // stride of 7680, left 1800 and top 10, the start moves by 76800 + 7200 = 84000 bytes.
    part.data = picture.data + static_cast<std::size_t>(picture.stride) * static_cast<std::size_t>(top)
        + static_cast<std::size_t>(left) * 4;
    part.width = std::min(static_cast<int>(region.width), picture.width - left);
    part.height = std::min(static_cast<int>(region.height), picture.height - top);
    return part;
}

void copyPicture(const LentPicture& from, PixelBuffer& into)
{
    const int width = std::min(from.width, into.width());
    const int height = std::min(from.height, into.height());
    const auto rowBytes = static_cast<std::size_t>(width) * 4;
    const auto [b, g, r] = bgrOffsets(from.order);
    for (int y = 0; y < height; ++y) {
        const uint8_t* source = from.data + static_cast<std::size_t>(from.stride) * static_cast<std::size_t>(y);
        uint8_t* target = into.row(y);
        // This order already matches the target, so the fourth byte comes along unchanged, while
        // the other orders get 0xff there.
        if (from.order == PixelOrder::bgrx) {
            std::memcpy(target, source, rowBytes);
        } else {
            for (int x = 0; x < width; ++x, source += 4, target += 4) {
                target[0] = source[b];
                target[1] = source[g];
                target[2] = source[r];
                target[3] = 0xff;
            }
        }
        if (width < into.width())
            std::memset(into.row(y) + rowBytes, 0, into.bytesPerRow() - rowBytes);
    }
    for (int y = height; y < into.height(); ++y)
        std::memset(into.row(y), 0, into.bytesPerRow());
}

}  // namespace tarvo::portal
