#include "encoding/Quality.h"

#include <algorithm>
#include <limits>

namespace tarvo {

namespace {

// Below this even a small screen's text turns to mush in fast motion.
constexpr int64_t kMinimumBitRateBitsPerSecond = 16'000'000;

// Bits per pixel per frame: HEVC needs about two thirds of what H.264 needs for the same picture.
constexpr double kHevcBitsPerPixel = 0.24;
constexpr double kH264BitsPerPixel = 0.36;

// width × height × fps in 64 bits, pinned to the int64 range instead of wrapping on absurd input.
int64_t pixelRate(int64_t width, int64_t height, int64_t fps)
{
    int64_t area = 0;
    int64_t rate = 0;
    if (__builtin_mul_overflow(width, height, &area) || __builtin_mul_overflow(area, fps, &rate)) {
        const bool negative = (width < 0) != (height < 0) ? fps >= 0 : fps < 0;
        return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    return rate;
}

}  // namespace

std::optional<Quality> Quality::fromRawValue(std::string_view rawValue)
{
    for (Case c : allCases) {
        if (Quality(c).rawValue() == rawValue)
            return Quality(c);
    }
    return std::nullopt;
}

std::string_view Quality::rawValue() const
{
    switch (case_) {
    case clear:
        return "超清";
    case compatible:
        return "兼容";
    case editing:
        return "剪辑母版";
    }
    return {};
}

std::string_view Quality::subtitle() const
{
    switch (case_) {
    case clear:
        return "HEVC · 高码率，清晰与体积兼顾";
    case compatible:
        return "H.264 · 便于分享和跨设备播放";
    case editing:
        return "ProRes 422 · 适合剪辑软件，文件较大";
    }
    return {};
}

std::optional<std::string_view> Quality::badge() const
{
    if (case_ == clear)
        return "推荐";
    return std::nullopt;
}

std::string_view Quality::fileExtension() const { return case_ == editing ? "mov" : "mp4"; }

VideoCodec Quality::videoCodec() const
{
    switch (case_) {
    case clear:
        return VideoCodec::hevc;
    case compatible:
        return VideoCodec::h264;
    case editing:
        return VideoCodec::proRes422;
    }
    return VideoCodec::h264;
}

FileType Quality::fileType() const { return case_ == editing ? FileType::quickTimeMovie : FileType::mpeg4; }

// Editing masters are copied and cut, not streamed.
bool Quality::optimizesForNetworkUse() const { return case_ != editing; }

int64_t Quality::bitRate(int64_t width, int64_t height, int64_t fps) const
{
    const double factor = case_ == clear ? kHevcBitsPerPixel : kH264BitsPerPixel;
    const double scaled = static_cast<double>(pixelRate(width, height, fps)) * factor;
    // |scaled| stays below 2^63 because the factor is below 1, so the conversion is defined.
    return std::max(static_cast<int64_t>(scaled), kMinimumBitRateBitsPerSecond);
}

VideoSettings Quality::videoSettings(int width, int height, int fps) const
{
    VideoSettings settings;
    settings.codec = videoCodec();
    settings.width = width;
    settings.height = height;
    settings.colorProperties = ColorProperties{};
    if (case_ == editing) {
        // Editors take variable frame rates badly (conversion prompts, drifting sound); players
        // do not mind, so only the editing master pays for a picture in every frame slot.
        settings.constantFrameRate = fps;
        return settings;  // ProRes is fixed-quality: no bit rate, no key-frame or profile choice
    }

    CompressionProperties compression;
    compression.averageBitRate = bitRate(width, height, fps);
    compression.expectedSourceFrameRate = fps;
    compression.maxKeyFrameInterval = 2 * fps;  // a seek never decodes more than two seconds
    compression.allowFrameReordering = false;   // no B-frames: every frame leaves the encoder at once
    if (case_ == compatible)
        compression.profileLevel = H264Profile::highAutoLevel;
    settings.compression = compression;
    return settings;
}

AudioSettings Quality::audioSettings()
{
    return AudioSettings{AudioSettings::kMPEG4AAC, 48000, 2, 256000};
}

}  // namespace tarvo
