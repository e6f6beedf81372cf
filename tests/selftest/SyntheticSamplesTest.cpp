/*
 * Checks the generated video and audio samples against values worked out here from formulas, so a
 * change in the generator shows up as a wrong pixel, time or amplitude. The video tests ask for a
 * frame by number and compare single pixels, whole buffers or timing. The audio test asks for a
 * chunk by number and expects it to begin at the same instant as the video frame with that number.
 */
#include "selftest/EncoderTests.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

namespace tarvo {
namespace {

// Members follow the byte order in memory, so pixelAt can fill them in sequence. The defaulted
// equality lets one EXPECT_EQ compare all four channels.
struct Bgra {
    int blue, green, red, alpha;
    friend bool operator==(const Bgra&, const Bgra&) = default;
};

Bgra pixelAt(const PixelBuffer& picture, int x, int y)
{
    // The row pointer comes from the buffer, so the offset within it is only x times 4 bytes.
    // Nothing checks the range: x and y must lie inside the picture.
    const uint8_t* px = picture.row(y) + 4 * x;
    return {px[0], px[1], px[2], px[3]};
}

TEST(SyntheticVideo, RampRowsAndCheckerboardAtKnownPixels)
{
    struct Case {
        int64_t frame;
        int x, y;
        Bgra expected;
    };
    // Blue is (4 * frame + x) % 256, green is y % 256, and red is 210 where x / 8 + y / 8 is even,
    // else 30. For frame 29 at 100,17: blue is 216, green is 17, and 12 + 2 is even, so red is
    // 210.
    const std::vector<Case> cases = {
        {0, 0, 0, {0, 0, 210, 255}},
        {0, 7, 7, {7, 7, 210, 255}},
        {0, 8, 0, {8, 0, 30, 255}},     // next checkerboard square
        {0, 8, 8, {8, 8, 210, 255}},
        {0, 639, 359, {639 % 256, 359 % 256, (79 + 44) % 2 ? 30 : 210, 255}},
        {1, 0, 0, {4, 0, 210, 255}},    // the ramp moves 4 pixels a frame
        {5, 300, 300, {(20 + 300) % 256, 300 % 256, (37 + 37) % 2 ? 30 : 210, 255}},
        {29, 100, 17, {(116 + 100) % 256, 17, (12 + 2) % 2 ? 30 : 210, 255}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("frame " + std::to_string(c.frame) + " at " + std::to_string(c.x) + "," + std::to_string(c.y));
        const auto sample = EncoderTests::videoSample(c.frame);
        ASSERT_NE(sample->imageBuffer(), nullptr);
        EXPECT_EQ(pixelAt(*sample->imageBuffer(), c.x, c.y), c.expected);
    }
}

// Blue shifts by 4 a frame and wraps at 256, so 64 frames bring it back to its start.
TEST(SyntheticVideo, SixtyFourFramesLaterThePictureRepeats)
{
    const auto first = EncoderTests::videoSample(0);
    const auto later = EncoderTests::videoSample(64);
    const auto next = EncoderTests::videoSample(1);
    const PixelBuffer& a = *first->imageBuffer();
    ASSERT_EQ(a.width(), 640);
    ASSERT_EQ(a.height(), 360);
    EXPECT_EQ(std::memcmp(a.baseAddress(), later->imageBuffer()->baseAddress(), a.byteCount()), 0);
    // Without this check, a generator that returned one fixed picture would pass the comparison
    // above.
    EXPECT_NE(std::memcmp(a.baseAddress(), next->imageBuffer()->baseAddress(), a.byteCount()), 0);
}

TEST(SyntheticVideo, TimedAtThirtyFramesPerSecondWithoutDecodeTime)
{
    const auto sample = EncoderTests::videoSample(7);
    EXPECT_EQ(sample->presentationTime(), MediaTime::make(7, 30));
    // Equal times may have different timescales, as the audio test below relies on, so the
    // timescale needs its own check.
    EXPECT_EQ(sample->presentationTime().timescale, 30);
    EXPECT_EQ(sample->duration(), MediaTime::make(1, 30));
    EXPECT_FALSE(sample->decodeTime().isValid());
    EXPECT_TRUE(sample->isValid());
    EXPECT_TRUE(sample->dataIsReady());
    EXPECT_EQ(sample->audioBlock(), nullptr);
}

TEST(SyntheticAudio, ContinuousToneInBothChannelsAlignedWithTheFrame)
{
    constexpr double kTwoPi = 2 * std::numbers::pi;
    for (const int64_t chunk : {0, 1, 29}) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        const auto sample = EncoderTests::audioSample(chunk);
        ASSERT_NE(sample->audioBlock(), nullptr);
        const AudioBlock& block = *sample->audioBlock();
        EXPECT_EQ(block.description, AudioStreamDescription::float32Stereo48k());
        EXPECT_EQ(block.description.formatFlags, 9u);
        // 1600 frames of 2 channels at 4 bytes each. Stopping here on a mismatch also keeps the
        // memcpy below within the block.
        ASSERT_EQ(block.bytes.size(), 12'800u);
        EXPECT_EQ(sample->sampleCount(), 1600);
        // Starts with video frame `chunk`: chunk·1600/48000 = chunk/30 s.
        EXPECT_EQ(sample->presentationTime(), MediaTime::make(chunk, 30));
        EXPECT_EQ(sample->presentationTime(), MediaTime::make(chunk * 1600, 48'000));
        // The duration is that of one audio frame, not of the whole chunk.
        EXPECT_EQ(sample->duration(), MediaTime::make(1, 48'000));
        EXPECT_FALSE(sample->decodeTime().isValid());

        float frames[1600][2];
        std::memcpy(frames, block.bytes.data(), sizeof frames);
        float peak = 0;
        for (int i = 0; i < 1600; ++i) {
            ASSERT_EQ(frames[i][0], frames[i][1]) << "frame " << i;
            // Time counts from the start of the stream, not of the chunk. Chunk 1 begins after 440
            // * 1600 / 48000, about 14.67 cycles, so a tone that restarted at phase zero in each
            // chunk would fail.
            const double t = static_cast<double>(chunk * 1600 + i) / 48'000;
            ASSERT_NEAR(frames[i][0], 0.2 * std::sin(kTwoPi * 440 * t), 1e-6) << "frame " << i;
            peak = std::max(peak, std::abs(frames[i][0]));
        }
        EXPECT_NEAR(peak, 0.2f, 1e-3);
    }
}

}  // namespace
}  // namespace tarvo
