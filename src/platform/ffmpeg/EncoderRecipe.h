#pragma once

#include "platform/AssetWriter.h"

#include <string>
#include <utility>
#include <vector>

namespace tarvo::ffmpeg {

// How a set of writer settings is encoded with FFmpeg: the encoder, the picture format it is
// fed, and its options by their FFmpeg names. The writer applies these options to the codec
// context; the benchmark passes the same pairs to the ffmpeg command-line tool, so both run
// the very same encoder setup.
struct EncoderRecipe {
    std::string encoder;
    std::string pixelFormat;
    std::vector<std::pair<std::string, std::string>> options;
};

EncoderRecipe recipeFor(const VideoSettings& settings);
EncoderRecipe recipeFor(const AudioSettings& settings);

}  // namespace tarvo::ffmpeg
