#include "platform/pulse/ApplicationSoundMix.h"

#include <algorithm>
#include <cstdlib>

namespace tarvo::pulse {

namespace {

// A stream's chunks carry capture times with a few hundred microseconds of rounding and
// scheduling noise; a chunk this close to where the stream's last one ended follows it
// directly, so that the noise never opens a gap or an overlap (a click) inside a stream.
constexpr int64_t kFollowFrames = ApplicationSoundMix::kRate / 500;  // 2 ms
// Sound captured further ahead than a sink ever prepares is a broken timing report, not
// something to hold memory for.
constexpr int64_t kLongestAheadFrames = ApplicationSoundMix::kRate * 5;

}  // namespace

int64_t ApplicationSoundMix::frameAt(int64_t ns) const
{
    const __int128 offset = static_cast<__int128>(ns - originNs_) * kRate;
    // Rounded to the nearest frame, also before the origin.
    const __int128 half = offset >= 0 ? 500'000'000 : -500'000'000;
    return static_cast<int64_t>((offset + half) / 1'000'000'000);
}

int64_t ApplicationSoundMix::timeOfFrame(int64_t frame) const
{
    return originNs_ + static_cast<int64_t>(static_cast<__int128>(frame) * 1'000'000'000 / kRate);
}

void ApplicationSoundMix::add(uint64_t stream, int64_t startNs, std::span<const float> interleaved)
{
    const auto frames = static_cast<int64_t>(interleaved.size() / kChannels);
    if (frames == 0)
        return;
    int64_t first = frameAt(startNs);
    if (const auto known = streamEnds_.find(stream); known != streamEnds_.end() && std::llabs(first - known->second) <= kFollowFrames)
        first = known->second;
    streamEnds_[stream] = first + frames;

    const int64_t skip = std::max<int64_t>(0, emitted_ - first);
    if (skip >= frames)
        return;
    const int64_t at = first + skip - emitted_;  // in pending_, in frames
    if (at + frames - skip > kLongestAheadFrames)
        return;
    const auto needed = static_cast<std::size_t>((at + frames - skip) * kChannels);
    if (pending_.size() < needed)
        pending_.resize(needed, 0.0f);
    for (int64_t i = skip * kChannels; i < frames * kChannels; ++i) {
        const float value = interleaved[static_cast<std::size_t>(i)];
        heardSound_ = heardSound_ || value != 0.0f;
        pending_[static_cast<std::size_t>((at - skip) * kChannels + i)] += value;
    }
}

std::vector<float> ApplicationSoundMix::take(int64_t untilNs)
{
    const int64_t frames = frameAt(untilNs) - emitted_;
    if (frames <= 0)
        return {};
    std::vector<float> out(static_cast<std::size_t>(frames * kChannels), 0.0f);
    const auto ready = std::min(out.size(), pending_.size());
    // Several applications at full scale add up past it; the sum is held to full scale rather
    // than wrapped by the encoder.
    std::transform(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(ready), out.begin(),
                   [](float v) { return std::clamp(v, -1.0f, 1.0f); });
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(ready));
    emitted_ += frames;
    return out;
}

}  // namespace tarvo::pulse
