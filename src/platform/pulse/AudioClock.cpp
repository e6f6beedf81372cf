/*
 * Places audio chunks on the host clock by counting frames from an anchor and nudging that anchor
 * towards the measured capture times. Each measurement is kept as its offset from the nominal
 * time, which runs from the first measured time at the exact sample rate; the mean offset gives
 * the estimate the timeline is compared with. Small errors are slid away by correction(), large or
 * lasting ones end in reanchor(). Chunks must be passed to place() in order, as each call advances
 * the counts the next relies on.
 */
#include "platform/pulse/AudioClock.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace tarvo::pulse {

AudioClock::AudioClock(AudioClockSettings settings) : settings_(settings)
{
    if (settings_.sampleRate <= 0 || settings_.smoothingFrames <= 0)
        throw std::invalid_argument("AudioClock needs a positive sample rate and smoothing length");
}

int64_t AudioClock::framesToNs(int64_t frames) const
{
    // In 64 bits the product would overflow after some 53 hours at 48000 Hz. Halves round away
    // from zero, alike for both signs: 2 frames give 41667 ns, -2 give -41667.
    const __int128 scaled = static_cast<__int128>(frames) * 1'000'000'000;
    const __int128 rate = settings_.sampleRate;
    return static_cast<int64_t>(scaled >= 0 ? (scaled + rate / 2) / rate : -((-scaled + rate / 2) / rate));
}

int64_t AudioClock::smoothedOffsetNs() const
{
    return window_.empty() ? 0 : windowSumNs_ / static_cast<int64_t>(window_.size());
}

void AudioClock::forgetMeasurementsBefore(int64_t receivedFrame, std::size_t keep)
{
    // Measurements lie in order of arrival, so only the front needs checking. The newest `keep`
    // stay however old they are.
    while (window_.size() > keep && window_.front().receivedFrame < receivedFrame) {
        windowSumNs_ -= window_.front().offsetNs;
        window_.pop_front();
    }
}

void AudioClock::reanchor(int64_t estimateNs)
{
    // receivedFrames_ and originNs_ stay as they are, because the offsets in the window are
    // relative to them.
    anchorNs_ = estimateNs;
    deliveredFrames_ = 0;
    correcting_ = false;
    stepSign_ = 0;
}

int64_t AudioClock::correction(int64_t frames, int64_t errorNs)
{
    const double perChunk = static_cast<double>(frames) * settings_.maxCorrectionRatio;
    // Small chunks earn their share over several chunks, one frame at a time.
    allowance_ = std::min(allowance_ + perChunk, std::max(1.0, perChunk));

    const int64_t magnitude = std::llabs(errorNs);
    if (magnitude > settings_.correctAbove.count())
        correcting_ = true;
    else if (magnitude < settings_.settledBelow.count())
        correcting_ = false;
    // The allowance above grows even when nothing is corrected, but its cap keeps a quiet stretch
    // from saving up a large slide.
    if (!correcting_)
        return 0;

    const auto needed = static_cast<int64_t>(
        std::ceil(static_cast<double>(magnitude) * settings_.sampleRate / 1e9));
    const int64_t count = std::max<int64_t>(std::min(static_cast<int64_t>(std::floor(allowance_)), needed), 0);
    allowance_ -= static_cast<double>(count);
    // Timeline ahead of the host clock: this chunk starts earlier.
    return errorNs > 0 ? -count : count;
}

ChunkPlacement AudioClock::place(int64_t frames, std::optional<int64_t> measuredStartNs)
{
    if (!anchored_) {
        if (!measuredStartNs)
            throw std::logic_error("AudioClock: the first chunk needs a measured time");
        anchored_ = true;
        originNs_ = anchorNs_ = *measuredStartNs;
    }
    const int64_t timelineNs = anchorNs_ + framesToNs(deliveredFrames_);
    // An empty chunk can set the anchor but leaves the counts and the window alone.
    if (frames <= 0)
        return ChunkPlacement{timelineNs, 0, false};

    bool stepConfirmed = false;
    if (measuredStartNs) {
        const int64_t offsetNs = (*measuredStartNs - originNs_) - framesToNs(receivedFrames_);
        window_.push_back({receivedFrames_, offsetNs});
        windowSumNs_ += offsetNs;
        forgetMeasurementsBefore(receivedFrames_ - settings_.smoothingFrames, settings_.minMeasurements);

        const int64_t instantErrorNs = timelineNs - *measuredStartNs;
        const int sign = std::llabs(instantErrorNs) <= settings_.reanchorAbove.count() ? 0
                         : instantErrorNs > 0                                         ? 1
                                                                                       : -1;
        if (sign != stepSign_) {
            stepSign_ = sign;
            stepStartFrame_ = receivedFrames_;
        }
        // This chunk counts towards the run: with 480-frame chunks and the default 4800, the tenth
        // far-off one in a row confirms the step.
        stepConfirmed = stepSign_ != 0 && receivedFrames_ + frames - stepStartFrame_ >= settings_.stepConfirmFrames;
    } else {
        stepSign_ = 0;  // a run of far-off measurements counts only when nothing interrupts it
    }

    const int64_t nominalNs = originNs_ + framesToNs(receivedFrames_);
    const int64_t errorNs = timelineNs - (nominalNs + smoothedOffsetNs());
    lastErrorNs_ = errorNs;

    ChunkPlacement placement;
    if (stepConfirmed || std::llabs(errorNs) > settings_.reanchorAbove.count()) {
        // When the source itself jumped, only the measurements since the jump say where it is.
        if (stepSign_ != 0)
            forgetMeasurementsBefore(stepStartFrame_);
        reanchor(nominalNs + smoothedOffsetNs());
        placement = ChunkPlacement{anchorNs_, 0, true};
    } else {
        // Moving the anchor shifts all later chunks too, so the next one starts where this one
        // ends. Two frames at 48000 Hz are 41667 ns.
        const int64_t slewNs = framesToNs(correction(frames, errorNs));
        anchorNs_ += slewNs;
        placement = ChunkPlacement{timelineNs + slewNs, slewNs, false};
    }
    // Counted only now, since everything above takes both numbers as the frames before this chunk.
    receivedFrames_ += frames;
    deliveredFrames_ += frames;
    return placement;
}

}  // namespace tarvo::pulse
