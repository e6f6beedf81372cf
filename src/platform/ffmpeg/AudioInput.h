#pragma once

#include "platform/ffmpeg/EncodingInput.h"

#include <optional>

namespace tarvo::ffmpeg {

// The audio track: interleaved PCM chunks placed on one continuous sample timeline by their
// presentation times (gaps filled with silence, overlaps trimmed), then encoded to AAC.
class AudioInput final : public EncodingInput {
public:
    AudioInput(const AudioSettings& settings, bool globalHeader);

private:
    void prepare(const SampleBuffer& sample) override;
    void flush() override;
    void catchUp() override;

    void configureFrom(const AudioStreamDescription& description);
    void pushSilence(int64_t samples);
    void pushSamples(const uint8_t* interleaved, int64_t samples);
    // Submits whole frames that end by the timeline position `limit`; with `all`, then also
    // what is left before it.
    void submitWaiting(bool all, int64_t limit);

    SwrPtr toPlanar_;
    std::optional<AudioStreamDescription> inputFormat_;
    AudioFifoPtr fifo_;
    int64_t sentSamples_ = 0;     // timeline position of the first sample still in the fifo
    int64_t queuedSamples_ = 0;   // timeline position just after the last sample in the fifo
};

}  // namespace tarvo::ffmpeg
