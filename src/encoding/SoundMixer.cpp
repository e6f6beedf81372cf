#include "encoding/SoundMixer.h"

#include "platform/AssetWriter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tarvo {

namespace {

constexpr int kChannels = 2;
// Below this the sum is left alone: two sources at ordinary levels mix untouched.
constexpr float kKnee = 0.8f;
constexpr int64_t kJitterFrames = kSoundJitterTolerance.value * SoundMixer::kRate / kSoundJitterTolerance.timescale;

int64_t framesFromNs(int64_t ns)
{
    return static_cast<int64_t>(std::llround(static_cast<double>(ns) * SoundMixer::kRate / 1e9));
}

}  // namespace

SoundMixer::SoundMixer(int64_t patienceFrames) : patience_(patienceFrames) {}

float SoundMixer::limit(float value)
{
    const float magnitude = std::fabs(value);
    if (!(magnitude > kKnee))
        return std::isnan(value) ? 0.0f : value;
    const float over = (magnitude - kKnee) / (1.0f - kKnee);
    return std::copysign(kKnee + (1.0f - kKnee) * std::tanh(over), value);
}

void SoundMixer::add(int source, const SampleBuffer::Ptr& sample)
{
    if (source < 0 || source >= kSources || !sample || !sample->presentationTime().isNumeric())
        return;
    const auto& block = sample->audioBlock();
    if (!block || !block->description.isInterleavedFloat32() || block->description.channelsPerFrame != kChannels
        || block->description.sampleRate != kRate)
        return;
    const int64_t frames = block->frameCount();
    if (frames <= 0)
        return;
    const int64_t startNs = sample->presentationTime().converted(kHostTimescale).value;
    if (!originNs_)
        originNs_ = startNs;
    int64_t start = framesFromNs(startNs - *originNs_);
    auto& reached = reached_[static_cast<std::size_t>(source)];
    // A run that starts within the capture's jitter of where the source's last one ended follows
    // it directly, as it does on the source's own track: the mix holds each sound where that
    // track does, without a click of a few frames' gap or overlap at each chunk.
    if (reached && std::llabs(start - *reached) <= kJitterFrames)
        start = *reached;
    // What the source already gave is not added twice, nor anything the mix has handed out.
    const int64_t from = std::max({start, reached.value_or(start), emitted_});
    const int64_t until = start + frames;
    reached = std::max(reached.value_or(until), until);
    if (from >= until)
        return;
    const std::size_t needed = static_cast<std::size_t>((until - emitted_) * kChannels);
    if (pending_.size() < needed)
        pending_.resize(needed, 0.0f);
    const auto* values = reinterpret_cast<const float*>(block->bytes.data());
    const auto skip = static_cast<std::size_t>((from - start) * kChannels);
    const auto offset = static_cast<std::size_t>((from - emitted_) * kChannels);
    const auto count = static_cast<std::size_t>((until - from) * kChannels);
    for (std::size_t i = 0; i < count; ++i)
        pending_[offset + i] += values[skip + i];
}

std::vector<SampleBuffer::Ptr> SoundMixer::take(bool everything)
{
    if (!originNs_)
        return {};
    int64_t lowest = INT64_MAX;
    int64_t highest = emitted_;
    for (const auto& reached : reached_) {
        lowest = std::min(lowest, reached.value_or(emitted_));
        highest = std::max(highest, reached.value_or(emitted_));
    }
    const int64_t ready = everything ? highest : std::max(lowest, highest - patience_);
    if (ready <= emitted_)
        return {};
    const int64_t frames = ready - emitted_;
    auto block = std::make_shared<AudioBlock>();
    block->description = AudioStreamDescription::float32Stereo48k();
    block->bytes.resize(static_cast<std::size_t>(frames * kChannels) * sizeof(float));
    auto* out = reinterpret_cast<float*>(block->bytes.data());
    const auto count = static_cast<std::size_t>(frames * kChannels);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = i < pending_.size() ? limit(pending_[i]) : 0.0f;
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(std::min(count, pending_.size())));
    const MediaTime at = MediaTime::make(*originNs_, kHostTimescale) + MediaTime::make(emitted_, kRate);
    emitted_ = ready;
    const SampleTiming timing{MediaTime::make(1, kRate), at, MediaTime::invalid()};
    return {SampleBuffer::makeAudio(std::move(block), timing)};
}

}  // namespace tarvo
