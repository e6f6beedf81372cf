/*
 * Paints one page taller than the picture in the constructor and afterwards only copies from it:
 * render() picks the rows that a frame number calls for. The page does not change after
 * construction, so a picture depends on nothing but the size and the frame number.
 */
#include "ScreenContent.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <random>

namespace tarvo::bench {

namespace {

constexpr int kGlyphW = 8;
constexpr int kGlyphH = 14;
constexpr int kLineH = 20;
constexpr int kScrollRowsPerFrame = 2;
constexpr uint32_t kBackground = 0xff1e1f22;
constexpr uint32_t kSidebar = 0xff2b2d31;
constexpr uint32_t kTitleBar = 0xff3c3f44;

using Glyph = std::array<uint16_t, kGlyphH>;  // one bit per column, 8 used

}  // namespace

// scrollRange_ is used to size page_, so it has to stay declared before it in the class.
ScreenContent::ScreenContent(int width, int height)
    : width_(width), height_(height), scrollRange_(512),
      page_(static_cast<std::size_t>(width) * static_cast<std::size_t>(height + scrollRange_), kBackground)
{
    // The fixed seed gives the same page in each run. Adding or reordering a draw changes
    // everything drawn after it.
    std::mt19937 random(20261216);
    std::array<Glyph, 64> glyphs{};
    for (auto& g : glyphs)
        for (int r = 2; r < kGlyphH - 2; ++r)
            g[r] = static_cast<uint16_t>(random() & 0x7e);
    const std::array<uint32_t, 5> inks{0xffd4d4d4, 0xff569cd6, 0xffce9178, 0xff6a9955, 0xffdcdcaa};

    const int rows = height + scrollRange_;
    const int sidebar = width / 6;
    auto px = [&](int x, int y) -> uint32_t& { return page_[static_cast<std::size_t>(y) * width + x]; };
    for (int y = 0; y < rows; ++y)
        std::fill_n(&px(0, y), sidebar, kSidebar);
    for (int y = 0; y < 32; ++y)
        std::fill_n(&px(0, y), width, kTitleBar);
    for (int line = 3; line * kLineH + kGlyphH < rows; ++line) {
        int x = sidebar + 24 + static_cast<int>(random() % 6) * 4 * kGlyphW;
        const int words = 2 + static_cast<int>(random() % 9);
        // A word has at most 10 letters, 80 pixels, and starts more than 96 pixels before the
        // right edge, so px() needs no bounds check.
        for (int w = 0; w < words && x < width - 12 * kGlyphW; ++w) {
            const uint32_t ink = inks[random() % inks.size()];
            const int letters = 2 + static_cast<int>(random() % 9);
            for (int l = 0; l < letters; ++l, x += kGlyphW) {
                const Glyph& g = glyphs[random() % glyphs.size()];
                for (int r = 0; r < kGlyphH; ++r)
                    for (int c = 0; c < kGlyphW; ++c)
                        if (g[r] & (1u << c))
                            px(x + c, line * kLineH + r) = ink;
            }
            x += kGlyphW;
        }
    }
}

void ScreenContent::render(int frame, PixelBuffer& into) const
{
    const int sidebar = width_ / 6;
    // Bounce within the page so that any number of frames stays scrolling.
    const int period = 2 * (scrollRange_ / kScrollRowsPerFrame);
    // With a range of 512 the period is 512 frames: frame 255 gives offset 510, 256 gives 512, 257
    // gives 510 again and 512 gives 0. The offset never exceeds the extra rows of the page. Frame
    // numbers must not be negative.
    const int step = frame % period;
    const int offset = kScrollRowsPerFrame * (step < period / 2 ? step : period - step);
    for (int y = 0; y < height_; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(into.row(y));
        // Title bar rows, and the sidebar copied below, come from their own row y, so they stand
        // still while the text moves.
        const int source = y < 32 ? y : y + offset;
        std::memcpy(row, &page_[static_cast<std::size_t>(y) * width_], static_cast<std::size_t>(sidebar) * 4);
        std::memcpy(row + sidebar, &page_[static_cast<std::size_t>(source) * width_ + sidebar],
                    static_cast<std::size_t>(width_ - sidebar) * 4);
    }
    // A blinking text cursor.
    if ((frame / 15) % 2 == 0)
        for (int y = 200; y < 200 + kGlyphH && y < height_; ++y)
            std::fill_n(reinterpret_cast<uint32_t*>(into.row(y)) + sidebar + 300, 2, 0xffffffffu);
}

}  // namespace tarvo::bench
