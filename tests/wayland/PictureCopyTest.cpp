// Pictures as PipeWire lends them, in every 4-byte order a desktop may send, become the BGRA
// frames the writer takes.

#include "platform/portal/PictureCopy.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

using tarvo::PixelBuffer;
using tarvo::portal::LentPicture;
using tarvo::portal::PixelOrder;

namespace {

// One pixel of red 0x11, green 0x22, blue 0x33 in each order; the fourth byte is padding.
struct OrderCase {
    const char* name;
    PixelOrder order;
    std::array<uint8_t, 4> bytes;
};

const OrderCase kOrders[] = {
    {"BGRx", PixelOrder::bgrx, {0x33, 0x22, 0x11, 0x00}},
    {"RGBx", PixelOrder::rgbx, {0x11, 0x22, 0x33, 0x00}},
    {"xRGB", PixelOrder::xrgb, {0x00, 0x11, 0x22, 0x33}},
    {"xBGR", PixelOrder::xbgr, {0x00, 0x33, 0x22, 0x11}},
};

// A picture of `width` × `height` pixels, rows `stride` bytes apart, every pixel `pixel`;
// the bytes past each row are 0xee, which must never reach the frame.
std::vector<uint8_t> picture(int width, int height, int stride, const std::array<uint8_t, 4>& pixel)
{
    std::vector<uint8_t> bytes(static_cast<std::size_t>(stride * height), 0xee);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            std::copy(pixel.begin(), pixel.end(), bytes.begin() + y * stride + x * 4);
    return bytes;
}

uint32_t bgrAt(const PixelBuffer& frame, int x, int y)
{
    const uint8_t* p = frame.row(y) + x * 4;
    return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
}

}  // namespace

TEST(PictureCopy, EveryOrderBecomesBgra)
{
    for (const OrderCase& c : kOrders) {
        SCOPED_TRACE(c.name);
        const auto bytes = picture(6, 4, 6 * 4 + 8, c.bytes);
        PixelBuffer frame(6, 4);
        tarvo::portal::copyPicture(LentPicture{bytes.data(), 6, 4, 6 * 4 + 8, c.order, {}}, frame);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 6; ++x)
                ASSERT_EQ(bgrAt(frame, x, y), 0x332211u) << x << "," << y;
    }
}

// The desktop changed the screen's size mid-recording: the frames keep theirs.
TEST(PictureCopy, ASizeChangeKeepsTheCommonCornerAndBlacksTheRest)
{
    const std::array<uint8_t, 4> white{0xff, 0xff, 0xff, 0x00};
    PixelBuffer frame(8, 6);
    const auto smaller = picture(4, 3, 16, white);
    tarvo::portal::copyPicture(LentPicture{smaller.data(), 4, 3, 16, PixelOrder::bgrx, {}}, frame);
    EXPECT_EQ(bgrAt(frame, 3, 2), 0xffffffu);
    EXPECT_EQ(bgrAt(frame, 4, 2), 0u);
    EXPECT_EQ(bgrAt(frame, 3, 3), 0u);
    EXPECT_EQ(bgrAt(frame, 7, 5), 0u);

    const auto larger = picture(12, 9, 48, white);
    tarvo::portal::copyPicture(LentPicture{larger.data(), 12, 9, 48, PixelOrder::bgrx, {}}, frame);
    EXPECT_EQ(bgrAt(frame, 7, 5), 0xffffffu);
}

// The portal shares whole outputs: a region is cut out of each picture as it is copied.
TEST(PictureCopy, ARegionIsCutOutOfThePicture)
{
    // Every pixel tells its place: blue = x, green = y.
    constexpr int kWidth = 10, kHeight = 8, kStride = kWidth * 4 + 8;
    std::vector<uint8_t> bytes(static_cast<std::size_t>(kStride * kHeight), 0xee);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            uint8_t* p = bytes.data() + y * kStride + x * 4;
            p[0] = static_cast<uint8_t>(x);
            p[1] = static_cast<uint8_t>(y);
            p[2] = 0x77;
        }
    const LentPicture whole{bytes.data(), kWidth, kHeight, kStride, PixelOrder::bgrx, {}};
    struct Case {
        const char* name;
        tarvo::Rect region;
        int insideWidth, insideHeight;  // of the frame, the part the picture has
    };
    const Case cases[] = {
        {"inside", {3, 2, 4, 4}, 4, 4},
        {"at the far corner", {6, 4, 4, 4}, 4, 4},
        {"reaching past the picture (a smaller screen)", {8, 6, 4, 4}, 2, 2},
        {"none: the whole picture", {0, 0, 0, 0}, 4, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PixelBuffer frame(4, 4);
        tarvo::portal::copyPicture(tarvo::portal::cropPicture(whole, c.region), frame);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x) {
                const bool inside = x < c.insideWidth && y < c.insideHeight;
                const uint32_t expected = inside ? uint32_t(c.region.x + x) << 16 | uint32_t(c.region.y + y) << 8 | 0x77u : 0u;
                ASSERT_EQ(bgrAt(frame, x, y), expected) << x << "," << y;
            }
    }
}
