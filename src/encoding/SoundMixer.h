#pragma once

#include "platform/SampleBuffer.h"

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace tarvo {

// Mixes two timed sound sources (48 kHz stereo float) into one: each run of frames is added
// where its presentation time puts it, so a source that sends nothing for a while leaves
// silence there and never shifts what follows; a run within the capture's jitter of where the
// source's last one ended follows it directly, as on the source's own track. The mix goes out
// as far as both sources have come, or, when one lags by more than `patience`, as far as the
// other has come less that (the lagging source is silent there; whatever it sends later for
// that stretch is left out of the mix). The sum is limited so that it never clips.
class SoundMixer {
public:
    static constexpr int kSources = 2;
    static constexpr int32_t kRate = 48000;

    explicit SoundMixer(int64_t patienceFrames = kRate / 2);

    // `source` is 0 or 1. Runs that are not 48 kHz stereo float are ignored.
    void add(int source, const SampleBuffer::Ptr& sample);
    // The mixed runs that are ready; with `everything`, all that came (the recording's end).
    std::vector<SampleBuffer::Ptr> take(bool everything = false);

    // Over a threshold, a peak is bent smoothly towards full scale and never reaches past it;
    // below it, the sum passes unchanged.
    static float limit(float value);

private:
    std::optional<int64_t> originNs_;         // frame 0 of the mix on the host clock
    int64_t emitted_ = 0;                     // frames handed out, from frame 0
    std::array<std::optional<int64_t>, kSources> reached_{};  // end frame of each source's runs
    std::deque<float> pending_;               // interleaved sums of the frames from `emitted_` on
    int64_t patience_;
};

}  // namespace tarvo
