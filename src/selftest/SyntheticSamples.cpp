/*
 * Computes test pictures and tone chunks from a frame number alone, with no state kept between
 * calls. Picture n and chunk n both start at n/30 s, since a chunk lasts exactly one picture, so
 * the two can be appended in pairs and stay in step.
 */
#include "platform/CaptureFailure.h"
#include "selftest/EncoderTests.h"

#include <cmath>
#include <cstring>
#include <new>
#include <numbers>

namespace tarvo::EncoderTests {

namespace {
constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr int32_t kFrameRate = 30;
constexpr int32_t kSampleRate = 48'000;
// Divides evenly, 48,000 / 30 = 1,600; a remainder would be cut off here and the sound would drift
// from the pictures.
constexpr int64_t kFramesPerChunk = kSampleRate / kFrameRate;  // one video frame of audio
constexpr int kChannels = 2;
}  // namespace

SampleBuffer::Ptr videoSample(int64_t frame)
{
    std::shared_ptr<PixelBuffer> pixels;
    try {
        pixels = std::make_shared<PixelBuffer>(kWidth, kHeight);
    } catch (const std::bad_alloc&) {
        throw CaptureFailure("Pixel allocation failed");
    }
    for (int y = 0; y < kHeight; ++y) {
        uint8_t* px = pixels->row(y);
        for (int x = 0; x < kWidth; ++x, px += 4) {
            // Frame 1 has 4 at x = 0, the value frame 0 had at x = 4, so the ramp moves left.
            px[0] = static_cast<uint8_t>((4 * frame + x) % 256);
            px[1] = static_cast<uint8_t>(y % 256);
            px[2] = ((x / 8 + y / 8) % 2 == 0) ? 210 : 30;
            px[3] = 255;
        }
    }
    const SampleTiming timing{MediaTime::make(1, kFrameRate), MediaTime::make(frame, kFrameRate),
                              MediaTime::invalid()};
    return SampleBuffer::makeVideo(std::move(pixels), timing);
}

SampleBuffer::Ptr audioSample(int64_t frame)
{
    auto block = std::make_shared<AudioBlock>();
    block->description = AudioStreamDescription::float32Stereo48k();
    block->bytes.resize(static_cast<std::size_t>(kFramesPerChunk * kChannels) * sizeof(float));
    auto* out = block->bytes.data();
    for (int64_t i = 0; i < kFramesPerChunk; ++i) {
        // Computed in double, narrowed, then scaled in float: the tone's exact sample values.
        const double s = static_cast<double>(frame * kFramesPerChunk + i);
        // The phase comes from the index since the tone began, not since the chunk: chunk 1 starts
        // at sample 1,600, mid-cycle, without a jump.
        const float value = static_cast<float>(std::sin(((s + s) * std::numbers::pi) * 440 / kSampleRate)) * 0.2f;
        for (int channel = 0; channel < kChannels; ++channel, out += sizeof(float))
            std::memcpy(out, &value, sizeof(float));
    }
    // The first time is the length of one sample frame, not of the chunk.
    const SampleTiming timing{MediaTime::make(1, kSampleRate), MediaTime::make(frame * kFramesPerChunk, kSampleRate),
                              MediaTime::invalid()};
    return SampleBuffer::makeAudio(std::move(block), timing);
}

}  // namespace tarvo::EncoderTests
