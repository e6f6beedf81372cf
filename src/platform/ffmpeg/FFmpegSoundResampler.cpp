#include "platform/SoundResampler.h"

#include "platform/ffmpeg/FFmpegError.h"
#include "platform/ffmpeg/FFmpegHandles.h"

#include <cmath>

namespace tarvo::ffmpeg {

namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;

// libswresample with sample compensation: the stretch is spread over each call's frames by
// its polyphase filter, so the sound neither jumps nor clicks.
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
        carry_ += static_cast<double>(frames) * (ratio - 1.0);
        const auto delta = static_cast<int>(std::trunc(carry_));
        carry_ -= delta;
        avCheck(swr_set_compensation(swr_.get(), delta, static_cast<int>(frames)), "声音重采样");
        std::vector<float> out = convert(input);
        const auto skip = static_cast<std::size_t>(std::min<int64_t>(skipFrames_, static_cast<int64_t>(out.size() / kChannels)));
        skipFrames_ -= static_cast<int64_t>(skip);
        out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(skip * kChannels));
        return out;
    }

private:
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
    double carry_ = 0;        // stretch owed, in frames, not yet whole
    int64_t skipFrames_ = 0;  // output frames that are the history's again
};

}  // namespace

}  // namespace tarvo::ffmpeg

namespace tarvo {

std::unique_ptr<SoundResampler> makeSoundResampler(std::span<const float> history)
{
    return std::make_unique<ffmpeg::FFmpegSoundResampler>(history);
}

}  // namespace tarvo
