/*
 * Builds timed samples and derives new ones from them. The make functions fill a fresh object and
 * hand it out as a pointer to const, so a variation goes through the copy functions, which clone
 * the sample and replace a few fields. The functions at the end read integers out of the first
 * attachment dictionary and fall back when there is none.
 */
#include "platform/SampleBuffer.h"

#include <algorithm>

namespace tarvo {

AudioStreamDescription AudioStreamDescription::float32Stereo48k()
{
    // Two channels of 4 bytes make a frame of 8, and with one frame to a packet the packet is 8
    // bytes as well.
    return AudioStreamDescription{48000.0, kLinearPCM, isFloat | isPacked, 8, 1, 8, 2, 32};
}

bool AudioStreamDescription::isInterleavedFloat32() const
{
    // The last test rules out padded frames: stereo must take exactly 8 bytes.
    return formatID == kLinearPCM && (formatFlags & isFloat) && !(formatFlags & isNonInterleaved)
        && !(formatFlags & isBigEndian) && bitsPerChannel == 32 && channelsPerFrame > 0
        && bytesPerFrame == 4 * channelsPerFrame;
}

int64_t AudioBlock::frameCount() const
{
    // Counts whole frames only: 20 bytes at 8 a frame give 2. A description without a frame size
    // gives 0 instead of a division by zero.
    return description.bytesPerFrame ? static_cast<int64_t>(bytes.size() / description.bytesPerFrame) : 0;
}

SampleBuffer::Ptr SampleBuffer::makeVideo(std::shared_ptr<const PixelBuffer> image, SampleTiming timing,
                                          std::vector<Attachments> attachments)
{
    std::shared_ptr<SampleBuffer> s(new SampleBuffer());
    s->timing_ = timing;
    s->image_ = std::move(image);
    s->attachments_ = std::move(attachments);
    return s;
}

SampleBuffer::Ptr SampleBuffer::makeAudio(std::shared_ptr<const AudioBlock> audio, SampleTiming timing)
{
    std::shared_ptr<SampleBuffer> s(new SampleBuffer());
    s->timing_ = timing;
    s->audio_ = std::move(audio);
    return s;
}

int64_t SampleBuffer::sampleCount() const
{
    if (audio_)
        return audio_->frameCount();
    return image_ ? 1 : 0;
}

MediaTime SampleBuffer::audioEndTime() const
{
    if (!audio_ || audio_->description.sampleRate <= 0)
        return timing_.presentationTime;
    // 480 frames at 48000 Hz end 10 ms after the presentation time, whatever the duration field
    // says.
    return timing_.presentationTime
        + MediaTime::make(audio_->frameCount(), static_cast<int32_t>(audio_->description.sampleRate));
}

SampleBuffer::Ptr SampleBuffer::copyWithNewTiming(SampleTiming timing) const
{
    // Cloning copies the pointers to picture and audio, not their bytes.
    std::shared_ptr<SampleBuffer> s(new SampleBuffer(*this));
    s->timing_ = timing;
    return s;
}

SampleBuffer::Ptr SampleBuffer::copyOfAudioFrames(int64_t first, int64_t count, SampleTiming timing) const
{
    if (!audio_)
        return nullptr;
    const int64_t frames = audio_->frameCount();
    // `first` is clamped before `count`, whose limit depends on it: of 480 frames, 200 from 400 on
    // become 80, and a start at 500 gives a sample with no frames, not null.
    first = std::clamp<int64_t>(first, 0, frames);
    count = std::clamp<int64_t>(count, 0, frames - first);
    auto block = std::make_shared<AudioBlock>();
    block->description = audio_->description;
    const auto bytesPerFrame = static_cast<std::ptrdiff_t>(audio_->description.bytesPerFrame);
    const auto begin = audio_->bytes.begin() + first * bytesPerFrame;
    block->bytes.assign(begin, begin + count * bytesPerFrame);
    // The clone brings along the attachments and the valid and ready flags; the source keeps its
    // own block.
    std::shared_ptr<SampleBuffer> s(new SampleBuffer(*this));
    s->audio_ = std::move(block);
    s->timing_ = timing;
    return s;
}

SampleBuffer::Ptr SampleBuffer::copyMarked(bool valid, bool dataReady) const
{
    std::shared_ptr<SampleBuffer> s(new SampleBuffer(*this));
    s->valid_ = valid;
    s->dataReady_ = dataReady;
    return s;
}

int64_t skippedFramesOf(const SampleBuffer& sample)
{
    const auto& list = sample.sampleAttachments();
    if (list.empty())
        return 0;
    const auto entry = list.front().find(kSkippedFramesKey);
    if (entry == list.front().end())
        return 0;
    // A value stored as a double or a string yields null here and counts as 0, as does a negative
    // number.
    const auto* skipped = std::get_if<int64_t>(&entry->second);
    return skipped ? std::max<int64_t>(*skipped, 0) : 0;
}

std::optional<int64_t> frameStatusOf(const SampleBuffer& sample)
{
    const auto& list = sample.sampleAttachments();
    if (list.empty())
        return std::nullopt;
    const auto entry = list.front().find(kFrameStatusKey);
    if (entry == list.front().end())
        return std::nullopt;
    // The number is passed on unchecked, so it may match no FrameStatus. No status stays distinct
    // from 0, which means complete.
    if (const auto* status = std::get_if<int64_t>(&entry->second))
        return *status;
    return std::nullopt;
}

}  // namespace tarvo
