/*
 * Builds single picture and sound samples in memory, with no capture running. Contents and times
 * depend on the arguments alone, so equal calls give equal samples.
 */
#include "support/Samples.h"

#include <cmath>
#include <cstring>
#include <numbers>

namespace tarvo::test {

std::shared_ptr<PixelBuffer> solidPicture(int width, int height, uint8_t blue, uint8_t green, uint8_t red)
{
    auto picture = std::make_shared<PixelBuffer>(width, height);
    for (int y = 0; y < height; ++y) {
        // Each row is asked for by number, so nothing here relies on rows lying next to each other
        // in memory.
        uint8_t* row = picture->row(y);
        for (int x = 0; x < width; ++x) {
            row[4 * x + 0] = blue;
            row[4 * x + 1] = green;
            row[4 * x + 2] = red;
            row[4 * x + 3] = 255;
        }
    }
    return picture;
}

SampleBuffer::Ptr screenSample(const MediaTime& pts, std::shared_ptr<const PixelBuffer> picture,
                               std::optional<FrameStatus> status)
{
    std::vector<Attachments> attachments;
    if (status)
        attachments.push_back({{kFrameStatusKey, static_cast<int64_t>(*status)}});
    return SampleBuffer::makeVideo(std::move(picture), SampleTiming{MediaTime::invalid(), pts, MediaTime::invalid()},
                                   std::move(attachments));
}

SampleBuffer::Ptr audioSample(const MediaTime& pts, int64_t frameCount, bool silent)
{
    constexpr double kRate = 48000;
    constexpr double kToneHz = 440;
    auto block = std::make_shared<AudioBlock>();
    block->description = AudioStreamDescription::float32Stereo48k();
    // Two floats per frame, left then right: 480 frames make 960 floats, or 3840 bytes.
    std::vector<float> pcm(static_cast<std::size_t>(frameCount) * 2);
    for (int64_t i = 0; i < frameCount; ++i) {
        // The tone starts at phase zero in every sample. 480 frames hold 4.4 cycles, so samples of
        // that length placed end to end have a jump at each joint.
        const float v = silent ? 0.0f : static_cast<float>(0.25 * std::sin(2 * std::numbers::pi * kToneHz * i / kRate));
        pcm[2 * i] = v;
        pcm[2 * i + 1] = v;
    }
    block->bytes.resize(pcm.size() * sizeof(float));
    std::memcpy(block->bytes.data(), pcm.data(), block->bytes.size());
    return SampleBuffer::makeAudio(std::move(block),
                                   SampleTiming{MediaTime::make(1, 48000), pts, MediaTime::invalid()});
}

// The co_return makes each of these a coroutine that ends without waiting for anything.
QCoro::Task<> NullStream::startCapture() { co_return; }
QCoro::Task<> NullStream::stopCapture() { co_return; }

}  // namespace tarvo::test
