/*
 * Builds a MovieWriter over a scripted platform writer, so a test can arrange a refusal, a busy
 * input or a failed append and then look at what was written. The factory takes the script when
 * the writer is made, so a test that wants a fresh script sets it before makeWriter. Samples go in
 * through append, straight to the intake, or through deliver, the stream callback that first
 * checks a screen sample's frame status. Both run on the writer's queue and wait for it.
 */
#pragma once

#include "encoding/MovieWriter.h"
#include "support/FakeAssetWriter.h"
#include "support/ProductBackends.h"
#include "support/Samples.h"

#include <gtest/gtest.h>

#include <memory>

namespace tarvo::test {

// A MovieWriter over a fake platform writer, and the means to feed it as the capture does.
class FakeWriterTest : public ::testing::Test {
public:
    static constexpr int kWidth = 64;
    static constexpr int kHeight = 36;

    std::unique_ptr<MovieWriter> makeWriter(Quality quality = Quality::compatible, bool sound = true)
    {
        return std::make_unique<MovieWriter>("/nowhere/fake.mp4", kWidth, kHeight, 30, quality, sound,
                                             movieBackendWith(fakeWriterFactory(script)));
    }

    // t / 30 seconds, the frame grid of a 30 fps capture.
    static MediaTime frameTime(int64_t frame) { return MediaTime::make(frame, 30); }

    SampleBuffer::Ptr frame(const MediaTime& pts) const { return screenSample(pts, picture); }

    void append(MovieWriter& writer, const SampleBuffer::Ptr& sample, StreamOutputType type)
    {
        writer.queue().sync([&] { writer.append(sample, type); });
    }
    void appendFrame(MovieWriter& writer, const MediaTime& pts) { append(writer, frame(pts), StreamOutputType::screen); }
    void appendAudio(MovieWriter& writer, const MediaTime& pts, int64_t frameCount = 1024)
    {
        append(writer, audioSample(pts, frameCount), StreamOutputType::audio);
    }
    void deliver(MovieWriter& writer, const SampleBuffer::Ptr& sample, StreamOutputType type)
    {
        writer.queue().sync([&] { writer.stream(stream, sample, type); });
    }

    // Read on the queue, where the writer keeps them.
    static MovieWriter::Counts countsNow(MovieWriter& writer)
    {
        return writer.queue().sync([&] { return MovieWriter::Counts{writer.frames(), writer.dropped()}; });
    }

    std::shared_ptr<FakeWriterScript> script = std::make_shared<FakeWriterScript>();
    // frame() puts this one buffer in each sample, so a test can recognise the picture held at the
    // end by comparing buffers.
    std::shared_ptr<const PixelBuffer> picture = solidPicture(kWidth, kHeight, 40, 80, 120);
    NullStream stream;
};

}  // namespace tarvo::test
