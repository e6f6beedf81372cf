#pragma once

#include "platform/SampleBuffer.h"
#include "platform/SoundResampler.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

namespace tarvo {

// Where one chunk of a source's sound goes, and how much to stretch it.
struct DriftStep {
    int64_t placeAtNs = 0;  // host time of the chunk's first output frame
    double ratio = 1.0;     // output frames per input frame; exactly 1 while not engaged
    bool reanchored = false;  // the source jumped (a stall, lost data): the timeline restarts here
};

// Measures a sound source's real rate against its capture times and says how to stretch each
// chunk so that the frames handed out stay contiguous and on the host clock. The rate is the
// slope of a least-squares line through the capture times of the last `windowNs` of sound, so
// scheduling jitter of single chunks averages out; a steady source is never touched (ratio 1),
// a drifting one is stretched by the estimated rate plus a correction that takes any offset out
// over `settleNs`. Pure: no clock of its own.
class SoundDrift {
public:
    explicit SoundDrift(int32_t rate = 48000);

    // A chunk of `frames` whose first frame was captured at `capturedNs`.
    DriftStep next(int64_t frames, int64_t capturedNs);
    // The frames the chunk of the last next() became once stretched.
    void delivered(int64_t frames) { outFrames_ += frames; }

    bool engaged() const { return engaged_; }
    // Estimated source frames per nominal frame, minus one (0.001: 0.1 % fast).
    double estimatedDrift() const { return drift_; }

private:
    struct Point {
        double x;  // input frames since the anchor
        double y;  // capture time minus nominal time of that frame, in frames
    };
    void reanchor(int64_t capturedNs);
    int64_t framesToNs(double frames) const;
    // Capture time minus nominal time of input frame `x`, in frames (a Point's y).
    double offsetOf(double x, int64_t capturedNs) const;

    int32_t rate_;
    bool anchored_ = false;
    int64_t anchorNs_ = 0;
    int64_t inFrames_ = 0;
    int64_t outFrames_ = 0;
    std::deque<Point> window_;
    double drift_ = 0;
    bool engaged_ = false;
};

// One source's sound made contiguous on the host clock: each chunk placed where the last
// ended, and stretched by a resampler once SoundDrift finds the source's clock off. Chunks that
// are not 48 kHz stereo float pass unchanged.
class DriftCorrectedSound {
public:
    explicit DriftCorrectedSound(SoundResamplerFactory makeResampler) : makeResampler_(std::move(makeResampler)) {}
    SampleBuffer::Ptr correct(const SampleBuffer::Ptr& sample);
    bool resampling() const { return resampler_ != nullptr; }

private:
    SoundResamplerFactory makeResampler_;
    SoundDrift drift_;
    std::unique_ptr<SoundResampler> resampler_;
    std::vector<float> history_;  // the newest frames handed out, for a resampler to carry on from
};

}  // namespace tarvo
