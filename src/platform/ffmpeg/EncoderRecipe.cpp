#include "platform/ffmpeg/EncoderRecipe.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace tarvo::ffmpeg {

namespace {

// Each frame thread of an encoder holds a picture (and its reference copies) in flight. What
// they hold is lost to a crash (a picture reaches the file only once it comes back), waited for
// by a stop, and tens of megabytes each at 4K; so the count is bounded, never grown with the
// cores. On a busy 15-core machine four threads were as fast as x264's one and a half per core
// and FFmpeg's one per core (bench/README.md, Overload).
constexpr unsigned kMostFrameThreads = 4;

unsigned frameThreads() { return std::clamp(std::thread::hardware_concurrency(), 1u, kMostFrameThreads); }

constexpr int kProResQuantiser = 4;
constexpr int kLambdaPerQuantiser = 118;  // FFmpeg's FF_QP2LAMBDA

void addCompression(EncoderRecipe& recipe, const CompressionProperties& c)
{
    recipe.options.emplace_back("b", std::to_string(c.averageBitRate));
    recipe.options.emplace_back("g", std::to_string(c.maxKeyFrameInterval));
    if (!c.allowFrameReordering)
        recipe.options.emplace_back("bf", "0");
}

void addBt709(EncoderRecipe& recipe)
{
    recipe.options.emplace_back("color_primaries", "bt709");
    recipe.options.emplace_back("color_trc", "bt709");
    recipe.options.emplace_back("colorspace", "bt709");
    recipe.options.emplace_back("color_range", "tv");
}

}  // namespace

EncoderRecipe recipeFor(const VideoSettings& settings)
{
    EncoderRecipe recipe;
    switch (settings.codec) {
    case VideoCodec::h264:
        recipe.encoder = "libx264";
        recipe.pixelFormat = "yuv420p";
        // ultrafast falls back to Constrained Baseline; CABAC and the 8x8 transform bring High
        // profile back at a fraction of the next preset's cost.
        recipe.options.emplace_back("preset", "ultrafast");
        // No frame held for the threaded lookahead, which ultrafast leaves with nothing to do
        // (no B-frames, no rate lookahead, no scene cuts): each frame thread holds one picture.
        recipe.options.emplace_back("x264-params", "cabac=1:8x8dct=1:sync-lookahead=0");
        recipe.options.emplace_back("threads", std::to_string(frameThreads()));
        if (settings.compression && settings.compression->profileLevel)
            recipe.options.emplace_back("profile", "high");
        break;
    case VideoCodec::hevc: {
        recipe.encoder = "libx265";
        recipe.pixelFormat = "yuv420p";
        // The fastest preset is what keeps 1080p60 in real time on two cores.
        recipe.options.emplace_back("preset", "ultrafast");
        // No lookahead: without B-frames and scene cuts (off in ultrafast) it only delays
        // pictures. Each picture then comes back as a packet within a frame thread's time, so a
        // stop drains little inside the encoder, a crash loses no pictures held there, and the
        // time a call takes is the encoder's true pace, which thins the pictures it is offered
        // when it falls behind (EncodingInput).
        // Parallel frames instead of parallel rows (wavefront): the rows of one frame wait on
        // each other many times a frame, and on a machine whose cores are taken by other work
        // every wait costs a scheduler slice. With rows, 1080p fell to under 2 fps beside three
        // busy processes on two cores; with frames it kept 11–13 fps, and it is as fast idle.
        std::string params = "log-level=error:rc-lookahead=0:wpp=0:frame-threads=" + std::to_string(frameThreads());
        if (settings.compression && !settings.compression->allowFrameReordering)
            params += ":bframes=0";
        recipe.options.emplace_back("x265-params", params);
        break;
    }
    case VideoCodec::proRes422:
        recipe.encoder = "prores_ks";
        recipe.pixelFormat = "yuv422p10le";
        recipe.options.emplace_back("profile", "standard");  // ProRes 422, 'apcn'
        recipe.options.emplace_back("vendor", "apl0");
        // A fixed quantiser instead of the per-slice search: about six times faster, which is
        // what keeps 1080p in real time, at a quality still near the search's.
        recipe.options.emplace_back("flags", "+qscale");
        recipe.options.emplace_back("global_quality", std::to_string(kProResQuantiser * kLambdaPerQuantiser));
        // Frame threads (FFmpeg's own): faster here than slices, which wait for each other
        // every frame (26–29 against 38–43 fps at 1080p on the busy 15-core machine).
        recipe.options.emplace_back("threads", std::to_string(frameThreads()));
        break;
    }
    if (settings.compression)
        addCompression(recipe, *settings.compression);
    addBt709(recipe);
    return recipe;
}

EncoderRecipe recipeFor(const AudioSettings& settings)
{
    if (settings.formatID != AudioSettings::kMPEG4AAC)
        throw std::invalid_argument("only AAC audio is written");
    EncoderRecipe recipe;
    recipe.encoder = "aac";
    recipe.pixelFormat = "fltp";
    recipe.options.emplace_back("b", std::to_string(settings.encoderBitRate));
    recipe.options.emplace_back("profile", "aac_low");
    return recipe;
}

}  // namespace tarvo::ffmpeg
