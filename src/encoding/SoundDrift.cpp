#include "encoding/SoundDrift.h"

#include "platform/AssetWriter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>

namespace tarvo {

namespace {

// Twenty seconds of capture times: jitter of a few ms per chunk moves the slope by a few ppm.
constexpr double kWindowSeconds = 20;
// The slope is trusted only over this much sound.
constexpr double kMinSpanSeconds = 5;
// Real sound cards are off by 20-1000 ppm; below this the source is left alone, bit for bit.
constexpr double kEngageDrift = 100e-6;
// Or when its offset grows past what a frame of video hides.
constexpr double kEngageOffsetSeconds = 0.005;
// An offset is taken out over this long: slow enough that the stretch is inaudible.
constexpr double kSettleSeconds = 10;
// A card 0.5 % slow (far more than any drifts) needs 0.5025 % the other way; this leaves room
// to take an offset out as well, still far below what an ear hears as a pitch change.
constexpr double kMaxStretch = 0.006;
// A measurement this far from where the source was heading is a jump of it (a stall, a
// restart), not drift: the timeline restarts at it, leaving silence in a gap, rather than
// stretching towards it for seconds, as the writer itself tells a gap from jitter. Until the
// correction engages, "heading" is the last measurement carried on at the estimated rate, not
// the nominal timeline, which a card 0.5 % off leaves by 10 ms within 2 s: measured against
// that, such a card jumped every 2 s and never stayed long enough to be measured.
const double kJumpSeconds = kSoundJitterTolerance.seconds();

}  // namespace

SoundDrift::SoundDrift(int32_t rate) : rate_(rate) {}

int64_t SoundDrift::framesToNs(double frames) const { return std::llround(frames * 1e9 / rate_); }

double SoundDrift::offsetOf(double x, int64_t capturedNs) const
{
    return static_cast<double>(capturedNs - anchorNs_) * rate_ / 1e9 - x;
}

void SoundDrift::reanchor(int64_t capturedNs)
{
    anchored_ = true;
    anchorNs_ = capturedNs;
    inFrames_ = 0;
    outFrames_ = 0;
    window_.clear();
}

DriftStep SoundDrift::next(int64_t frames, int64_t capturedNs)
{
    bool jumped = !anchored_;
    if (anchored_ && (engaged_ || window_.empty())) {
        const double timelineNs = static_cast<double>(anchorNs_ + framesToNs(static_cast<double>(outFrames_)));
        jumped = std::abs(static_cast<double>(capturedNs) - timelineNs) > kJumpSeconds * 1e9;
    } else if (anchored_) {
        const Point& last = window_.back();
        const double x = static_cast<double>(inFrames_);
        const double heading = last.y + drift_ * (x - last.x);
        jumped = std::abs(offsetOf(x, capturedNs) - heading) > kJumpSeconds * rate_;
    }
    if (jumped) {
        reanchor(capturedNs);
        if (!engaged_) {
            inFrames_ += frames;
            return DriftStep{capturedNs, 1.0, true};
        }
    }

    const double x = static_cast<double>(inFrames_);
    const double y = offsetOf(x, capturedNs);
    window_.push_back({x, y});
    while (window_.size() > 2 && x - window_.front().x > kWindowSeconds * rate_)
        window_.pop_front();

    // The line through the window: offset of the capture times (in frames) against input frames.
    double fitted = y;
    if (window_.size() >= 2 && x - window_.front().x >= kMinSpanSeconds * rate_) {
        double sx = 0, sy = 0;
        for (const auto& p : window_) {
            sx += p.x;
            sy += p.y;
        }
        const auto n = static_cast<double>(window_.size());
        const double mx = sx / n, my = sy / n;
        double sxx = 0, sxy = 0;
        for (const auto& p : window_) {
            sxx += (p.x - mx) * (p.x - mx);
            sxy += (p.x - mx) * (p.y - my);
        }
        if (sxx > 0) {
            const double slope = sxy / sxx;  // capture frames per input frame, minus one
            drift_ = slope;
            fitted = my + slope * (x - mx);
        }
    }
    // Frames the timeline is ahead of where the source says this chunk belongs.
    double offset = static_cast<double>(outFrames_ - inFrames_) - fitted;
    if (!engaged_ && (std::abs(drift_) > kEngageDrift || std::abs(offset) > kEngageOffsetSeconds * rate_)) {
        engaged_ = window_.size() >= 2 && x - window_.front().x >= kMinSpanSeconds * rate_;
        // Until now each chunk went out at its own capture time: the timeline takes over where
        // the source's line says this chunk belongs, so that the sound goes on without a step.
        if (engaged_) {
            anchorNs_ -= framesToNs(offset);
            for (auto& p : window_)
                p.y += offset;
            offset = 0;
        }
    }

    const DriftStep step{anchorNs_ + framesToNs(static_cast<double>(outFrames_)),
                         engaged_ ? std::clamp(1.0 + drift_ - offset / (kSettleSeconds * rate_), 1.0 - kMaxStretch,
                                               1.0 + kMaxStretch)
                                  : 1.0,
                         jumped};
    inFrames_ += frames;
    return step;
}

SampleBuffer::Ptr DriftCorrectedSound::correct(const SampleBuffer::Ptr& sample)
{
    constexpr std::size_t kChannels = 2;
    constexpr std::size_t kHistoryValues = 128 * kChannels;  // longer than the resampler's filter
    const auto& block = sample ? sample->audioBlock() : nullptr;
    if (!block || !block->description.isInterleavedFloat32() || block->description.channelsPerFrame != kChannels
        || block->description.sampleRate != 48000 || !sample->presentationTime().isNumeric())
        return sample;
    const int64_t frames = block->frameCount();
    if (frames <= 0)
        return sample;
    const DriftStep step = drift_.next(frames, sample->presentationTime().converted(kHostTimescale).value);
    const SampleTiming timing{MediaTime::make(1, 48000), MediaTime::make(step.placeAtNs, kHostTimescale),
                              MediaTime::invalid()};
    const std::span<const float> values(reinterpret_cast<const float*>(block->bytes.data()),
                                        static_cast<std::size_t>(frames) * kChannels);
    if (step.reanchored)
        history_.clear();  // what follows a jump does not continue what came before it
    SampleBuffer::Ptr out;
    if (!drift_.engaged()) {
        drift_.delivered(frames);
        out = sample;  // its own time too: the writer takes jitter of a few ms as it is
        history_.insert(history_.end(), values.begin(), values.end());
    } else {
        if (!resampler_ || step.reanchored)
            resampler_ = makeResampler_(history_);
        std::vector<float> stretched = resampler_->process(values, step.ratio);
        drift_.delivered(static_cast<int64_t>(stretched.size() / kChannels));
        history_.insert(history_.end(), stretched.begin(), stretched.end());
        auto made = std::make_shared<AudioBlock>();
        made->description = block->description;
        // The resampler may hold back all of a short chunk while its filter fills.
        made->bytes.resize(stretched.size() * sizeof(float));
        if (!stretched.empty())
            std::memcpy(made->bytes.data(), stretched.data(), made->bytes.size());
        out = SampleBuffer::makeAudio(std::move(made), timing);
    }
    if (history_.size() > kHistoryValues)
        history_.erase(history_.begin(), history_.end() - static_cast<std::ptrdiff_t>(kHistoryValues));
    return out;
}

}  // namespace tarvo
