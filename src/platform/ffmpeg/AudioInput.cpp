#include "platform/ffmpeg/AudioInput.h"

#include "platform/ffmpeg/EncoderSetup.h"
#include "platform/ffmpeg/FFmpegError.h"
#include "platform/ffmpeg/FFmpegMuxer.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace tarvo::ffmpeg {

namespace {

// About one second of chunks: audio arrives in small pieces and must never wait on video.
constexpr std::size_t kAudioQueueChunks = 64;
// AAC frames are small and quick to encode: a few in hand are plenty.
constexpr std::size_t kAudioBacklogFrames = 8;

AVSampleFormat interleavedFormat(const AudioStreamDescription& d)
{
    if (d.formatID != AudioStreamDescription::kLinearPCM || (d.formatFlags & AudioStreamDescription::isNonInterleaved)
        || (d.formatFlags & AudioStreamDescription::isBigEndian))
        return AV_SAMPLE_FMT_NONE;
    if ((d.formatFlags & AudioStreamDescription::isFloat) && d.bitsPerChannel == 32)
        return AV_SAMPLE_FMT_FLT;
    if ((d.formatFlags & AudioStreamDescription::isSignedInteger) && d.bitsPerChannel == 16)
        return AV_SAMPLE_FMT_S16;
    if ((d.formatFlags & AudioStreamDescription::isSignedInteger) && d.bitsPerChannel == 32)
        return AV_SAMPLE_FMT_S32;
    return AV_SAMPLE_FMT_NONE;
}

}  // namespace

AudioInput::AudioInput(const AudioSettings& settings, bool globalHeader)
    : EncodingInput(MediaType::audio, openAudioEncoder(settings, globalHeader), kAudioQueueChunks,
                    kAudioBacklogFrames, Thinning::never)
{
    fifo_.reset(av_audio_fifo_alloc(encoder_->sample_fmt, encoder_->ch_layout.nb_channels, encoder_->frame_size));
    if (!fifo_)
        throw std::bad_alloc();
}

void AudioInput::configureFrom(const AudioStreamDescription& description)
{
    const AVSampleFormat format = interleavedFormat(description);
    if (format == AV_SAMPLE_FMT_NONE || description.sampleRate != encoder_->sample_rate
        || description.channelsPerFrame < 1 || description.channelsPerFrame > 2)
        throw PlatformError("声音格式不受支持：需要 48 kHz、单声道或立体声的线性 PCM");
    AVChannelLayout inLayout{};
    av_channel_layout_default(&inLayout, static_cast<int>(description.channelsPerFrame));
    SwrContext* raw = nullptr;
    avCheck(swr_alloc_set_opts2(&raw, &encoder_->ch_layout, encoder_->sample_fmt, encoder_->sample_rate, &inLayout,
                                format, encoder_->sample_rate, 0, nullptr),
            "准备声音转换");
    toPlanar_.reset(raw);
    avCheck(swr_init(toPlanar_.get()), "准备声音转换");
    inputFormat_ = description;
}

void AudioInput::pushSilence(int64_t samples)
{
    constexpr int kChunk = 4096;
    std::vector<float> zeros(kChunk, 0.0f);
    std::vector<void*> planes(static_cast<std::size_t>(encoder_->ch_layout.nb_channels), zeros.data());
    while (samples > 0) {
        const int n = static_cast<int>(std::min<int64_t>(samples, kChunk));
        if (av_audio_fifo_write(fifo_.get(), planes.data(), n) < n)
            throw std::bad_alloc();
        samples -= n;
        queuedSamples_ += n;
    }
}

void AudioInput::pushSamples(const uint8_t* interleaved, int64_t samples)
{
    if (samples <= 0)
        return;
    FramePtr planar = allocFrame();
    planar->format = encoder_->sample_fmt;
    planar->nb_samples = static_cast<int>(samples);
    avCheck(av_channel_layout_copy(&planar->ch_layout, &encoder_->ch_layout), "声音转换");
    avCheck(av_frame_get_buffer(planar.get(), 0), "声音转换");
    const uint8_t* in[] = {interleaved};
    const int converted = avCheck(
        swr_convert(toPlanar_.get(), planar->data, planar->nb_samples, in, static_cast<int>(samples)), "声音转换");
    if (av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(planar->data), converted) < converted)
        throw std::bad_alloc();
    queuedSamples_ += converted;
}

void AudioInput::prepare(const SampleBuffer& sample)
{
    const auto start = core().sessionStart();
    const auto& block = sample.audioBlock();
    if (!start || !block || block->bytes.empty())
        return;
    if (!inputFormat_)
        configureFrom(block->description);
    else if (!(block->description == *inputFormat_))
        throw PlatformError("声音格式在录制中途改变");

    const int64_t frameBytes = block->description.bytesPerFrame;
    int64_t count = block->frameCount();
    const uint8_t* data = block->bytes.data();
    const int64_t position = ticks(sample.presentationTime() - *start, encoder_->time_base);
    const int64_t gap = position - queuedSamples_;
    const int64_t tolerance = ticks(kSoundJitterTolerance, encoder_->time_base);
    // The first sound is lined up with the first picture exactly, whichever side of it it
    // starts: there is no earlier chunk whose jitter it could be, and a few ms kept before
    // the picture would put the whole track that much late.
    const bool first = queuedSamples_ == 0;
    if (gap > tolerance || (first && gap > 0)) {
        pushSilence(gap);
    } else if (gap < -tolerance || (first && gap < 0)) {
        const int64_t overlap = std::min(-gap, count);
        data += overlap * frameBytes;
        count -= overlap;
    }
    pushSamples(data, count);
    catchUp();
}

void AudioInput::catchUp()
{
    // Sound captured after the stop (the capture runs on briefly) must not reach the encoder
    // before the end is known; the pictures tell how far the recording has surely gone.
    if (const auto reached = core().reached())
        submitWaiting(false, ticks(*reached, encoder_->time_base));
}

void AudioInput::submitWaiting(bool all, int64_t limit)
{
    const int frameSize = encoder_->frame_size;
    for (;;) {
        const int waiting = av_audio_fifo_size(fifo_.get());
        const int64_t room = limit - sentSamples_;
        // Only the very last frame may be short.
        if (!all && (waiting < frameSize || room < frameSize))
            return;
        const int n = static_cast<int>(std::min<int64_t>({frameSize, waiting, room}));
        if (n <= 0)
            return;
        FramePtr frame = allocFrame();
        frame->format = encoder_->sample_fmt;
        frame->nb_samples = n;
        frame->sample_rate = encoder_->sample_rate;
        avCheck(av_channel_layout_copy(&frame->ch_layout, &encoder_->ch_layout), "声音编码");
        avCheck(av_frame_get_buffer(frame.get(), 0), "声音编码");
        if (av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(frame->data), n) < n)
            throw PlatformError("声音缓冲读取失败");
        frame->pts = sentSamples_;
        sentSamples_ += n;
        submit(std::move(frame));
    }
}

void AudioInput::flush()
{
    const auto length = core().sessionLength();
    if (!length) {
        submitWaiting(true, std::numeric_limits<int64_t>::max());
        return;
    }
    // The sound track lasts as long as the picture, silent where no sound arrived (a sound
    // server that starts late, or stays quiet): a recording with sound on always has one.
    // Sound after the session end is cut off before it is encoded.
    const int64_t end = ticks(*length, encoder_->time_base);
    if (queuedSamples_ < end)
        pushSilence(end - queuedSamples_);
    submitWaiting(true, end);
}

}  // namespace tarvo::ffmpeg
