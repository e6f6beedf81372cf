#pragma once

#include "platform/AssetWriter.h"
#include "platform/ffmpeg/EncoderRecipe.h"
#include "platform/ffmpeg/FFmpegHandles.h"

namespace tarvo::ffmpeg {

// Video is timed in 1/90000 s ticks: fine enough for any capture time, the usual video clock.
inline constexpr AVRational kVideoTimeBase{1, 90000};

// An encoder opened with a recipe. Throws a readable PlatformError when the encoder is missing
// or refuses the settings (size, profile, rate).
CodecContextPtr openVideoEncoder(const VideoSettings& settings, bool globalHeader);
CodecContextPtr openAudioEncoder(const AudioSettings& settings, bool globalHeader);

}  // namespace tarvo::ffmpeg
