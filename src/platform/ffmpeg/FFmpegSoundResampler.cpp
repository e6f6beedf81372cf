#include "platform/ffmpeg/FFmpegServices.h"

#include "platform/ffmpeg/FFmpegError.h"
#include "platform/ffmpeg/FFmpegHandles.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tarvo::ffmpeg {

namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;
// libswresample steps through its input by (1 - delta / distance) of a frame per output frame:
// a delta as large as its distance makes that step zero (its arithmetic then divides by zero),
// a larger one makes it run backwards. A stretch is therefore never steeper than 1 %, twice the
// most the drift correction asks for, so that what is owed always drains...
constexpr double kMaxCompensationShare = 0.01;
// ...and never spread over fewer output frames than 2 ms: a sound server hands out chunks of
// any size down to a single frame, and a stretch that short would be a pitch jump.
constexpr int kMinCompensationFrames = 96;

// libswresample with sample compensation: the stretch is spread by its polyphase filter over
// at least the frames of the call it was asked in, so the sound neither jumps nor clicks. One
// compensation runs at a time, over as many calls as its distance takes: a new one would cut
// short what is left of the last.
class FFmpegSoundResampler final : public SoundResampler {
public:
    explicit FFmpegSoundResampler(std::span<const float> history)
    {
        AVChannelLayout stereo{};
        av_channel_layout_default(&stereo, kChannels);
        SwrContext* raw = nullptr;
        avCheck(swr_alloc_set_opts2(&raw, &stereo, AV_SAMPLE_FMT_FLT, kRate, &stereo, AV_SAMPLE_FMT_FLT, kRate, 0,
                                    nullptr),
                "准备声音重采样");
        swr_.reset(raw);
        avCheck(swr_init(swr_.get()), "准备声音重采样");
        avCheck(swr_set_compensation(swr_.get(), 0, 0), "准备声音重采样");  // turns the resampler on
        // The filter needs what came before: fed the history, it holds back its last frames,
        // which went out already and are skipped.
        convert(history);
        skipFrames_ = swr_get_delay(swr_.get(), kRate);
    }

    std::vector<float> process(std::span<const float> input, double ratio) override
    {
        const auto frames = static_cast<int64_t>(input.size() / kChannels);
        if (frames <= 0)
            return {};
        owed_ += static_cast<double>(frames) * (ratio - 1.0);
        if (compensationLeft_ <= 0)
            startCompensation(frames);
        std::vector<float> out = convert(input);
        compensationLeft_ -= static_cast<int64_t>(out.size() / kChannels);
        const auto skip = static_cast<std::size_t>(std::min<int64_t>(skipFrames_, static_cast<int64_t>(out.size() / kChannels)));
        skipFrames_ -= static_cast<int64_t>(skip);
        out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(skip * kChannels));
        return out;
    }

private:
    // Asks for the whole frames owed, spread over this call's `frames` or, where that would be
    // too steep, over as many frames as keep it within bounds.
    void startCompensation(int64_t frames)
    {
        const auto delta = static_cast<int64_t>(std::trunc(owed_));
        if (delta == 0)
            return;
        const auto least = static_cast<int64_t>(std::ceil(static_cast<double>(std::abs(delta)) / kMaxCompensationShare));
        const int64_t distance = std::max({frames + delta, least, int64_t{kMinCompensationFrames}});
        avCheck(swr_set_compensation(swr_.get(), static_cast<int>(delta), static_cast<int>(distance)), "声音重采样");
        owed_ -= static_cast<double>(delta);
        compensationLeft_ = distance;
    }

    std::vector<float> convert(std::span<const float> input)
    {
        const int frames = static_cast<int>(input.size() / kChannels);
        const int room = swr_get_out_samples(swr_.get(), frames) + 64;
        std::vector<float> out(static_cast<std::size_t>(room) * kChannels);
        uint8_t* outPlanes[] = {reinterpret_cast<uint8_t*>(out.data())};
        const uint8_t* inPlanes[] = {reinterpret_cast<const uint8_t*>(input.data())};
        const int made = avCheck(swr_convert(swr_.get(), outPlanes, room, frames ? inPlanes : nullptr, frames),
                                 "声音重采样");
        out.resize(static_cast<std::size_t>(made) * kChannels);
        return out;
    }

    SwrPtr swr_;
    double owed_ = 0;               // stretch asked for, in frames, not yet handed to the library
    int64_t compensationLeft_ = 0;  // output frames the running compensation still spans
    int64_t skipFrames_ = 0;        // output frames that are the history's again
};

}  // namespace

std::unique_ptr<SoundResampler> makeSoundResampler(std::span<const float> history)
{
    return std::make_unique<FFmpegSoundResampler>(history);
}

}  // namespace tarvo::ffmpeg
