#include "RecordingFeed.h"

#include "support/Feeding.h"
#include "support/Samples.h"

#include <memory>
#include <vector>

namespace tarvo::bench {

namespace {

constexpr int64_t kAudioFramesPerSample = 1024;  // about what the sound server hands over at once

}  // namespace

void feedRecording(MovieWriter& writer, const ScreenContent& content, int width, int height, int fps, int frames,
                   const std::function<void(int)>& afterEach)
{
    // Pictures go back to the pool once the writer lets them go, as a capture's buffers do.
    std::vector<std::shared_ptr<PixelBuffer>> pool;
    auto acquire = [&] {
        for (auto& buffer : pool)
            if (buffer.use_count() == 1)
                return buffer;
        pool.push_back(std::make_shared<PixelBuffer>(width, height));
        return pool.back();
    };
    int64_t audioWritten = 0;
    for (int n = 0; n < frames; ++n) {
        auto buffer = acquire();
        content.render(n, *buffer);
        test::appendWhenTaken(writer, test::screenSample(MediaTime::make(n, fps), buffer));
        const int64_t soundEnd = int64_t(n + 1) * 48000 / fps;
        while (audioWritten + kAudioFramesPerSample <= soundEnd) {
            const auto sound = test::audioSample(MediaTime::make(audioWritten, 48000), kAudioFramesPerSample);
            writer.queue().sync([&] { writer.append(sound, StreamOutputType::audio); });
            audioWritten += kAudioFramesPerSample;
        }
        if (afterEach)
            afterEach(n);
    }
}

}  // namespace tarvo::bench
