#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace tarvo::pulse {

using namespace std::chrono_literals;

struct AudioClockSettings {
    int32_t sampleRate = 48000;
    // The host-clock estimate is the mean of the measurements over this much audio: long
    // enough to average out callback jitter, short enough that a 0.1 % drift lags by 0.5 ms.
    int64_t smoothingFrames = 48000;
    // Older measurements are kept until this many are newer, so that after a stretch without
    // any, one late measurement moves the estimate by a sixteenth of its lateness, not all of it.
    std::size_t minMeasurements = 16;
    // Corrections start when the smoothed error passes this and run until it is below
    // `settledBelow`, so the error does not sit at the threshold.
    std::chrono::nanoseconds correctAbove = 4ms;
    std::chrono::nanoseconds settledBelow = 1ms;
    // One video frame at 60 fps: never let audio be off by more than that.
    std::chrono::nanoseconds reanchorAbove = 16ms;
    // How far a chunk may start from where the one before it ended, as a share of its length:
    // 50 µs per 10 ms chunk, which still follows a drift four times the 0.1 % real clocks show.
    double maxCorrectionRatio = 0.005;
    // Measurements this far off for this much audio in a row are a jump of the source (lost
    // data, a suspended device), not jitter: a late callback never lasts a tenth of a second.
    int64_t stepConfirmFrames = 4800;
};

// Where one chunk of audio goes on the host clock.
struct ChunkPlacement {
    int64_t presentationNs = 0;  // host time of the chunk's first frame
    // How much later (> 0) or earlier (< 0) than the end of the chunk before it this one starts,
    // to pull the timeline back to the host clock.
    int64_t slewNs = 0;
    bool reanchored = false;  // the timeline jumped to the host clock at this chunk
};

// Gives audio chunks presentation times that are contiguous (a timeline counting received
// frames) yet stay locked to the host clock: each chunk's measured capture time feeds a
// smoothed estimate, and the timeline slides towards it by a few microseconds a chunk, or is
// re-anchored at once when it is a video frame off. The sound itself is never touched: a card
// whose clock drifts shows as times that slide steadily, and the writer stretches that source
// by resampling (SoundDrift). Pure: no clock of its own.
class AudioClock {
public:
    explicit AudioClock(AudioClockSettings settings = {});

    // Places the next chunk of `frames` received frames. `measuredStartNs` is the host time at
    // which its first frame was captured, as measured now (absent when the source could not
    // tell); the first chunk must carry one.
    ChunkPlacement place(int64_t frames, std::optional<int64_t> measuredStartNs);

    bool anchored() const { return anchored_; }
    // Timeline minus the smoothed host-clock estimate at the last placed chunk, before its
    // correction.
    int64_t lastErrorNs() const { return lastErrorNs_; }

    int64_t framesToNs(int64_t frames) const;

private:
    struct Measurement {
        int64_t receivedFrame;  // received frames before the measured chunk
        int64_t offsetNs;       // measured time minus the nominal time of that frame
    };

    int64_t smoothedOffsetNs() const;
    void forgetMeasurementsBefore(int64_t receivedFrame, std::size_t keep = 1);
    void reanchor(int64_t estimateNs);
    int64_t correction(int64_t frames, int64_t errorNs);

    AudioClockSettings settings_;
    bool anchored_ = false;
    int64_t originNs_ = 0;        // measured time of the very first frame
    int64_t receivedFrames_ = 0;  // frames received, before corrections
    int64_t anchorNs_ = 0;        // timeline start
    int64_t deliveredFrames_ = 0; // frames received since the anchor
    std::deque<Measurement> window_;
    int64_t windowSumNs_ = 0;
    bool correcting_ = false;
    double allowance_ = 0;        // frames' worth of time the timeline may still slide
    int stepSign_ = 0;            // sign of a run of far-off measurements, 0 when none
    int64_t stepStartFrame_ = 0;  // received frame where that run began
    int64_t lastErrorNs_ = 0;
};

}  // namespace tarvo::pulse
