/*
 * Turns writer settings into an opened FFmpeg encoder context. Both open functions take a recipe,
 * allocate the context for its encoder, fill in format and timing, apply the recipe's options and
 * only then open it, since avcodec_open2 reads all of these to configure the encoder. The options
 * go in after the fields, so an option that names the same setting wins.
 */
#include "platform/ffmpeg/EncoderSetup.h"

#include "platform/ffmpeg/FFmpegError.h"

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

namespace tarvo::ffmpeg {

namespace {

CodecContextPtr allocEncoder(const std::string& name)
{
    const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
    if (!codec)
        throw PlatformError(describeAvError(AVERROR_ENCODER_NOT_FOUND, "打开编码器 " + name));
    // Passing the codec here also allocates its private options, which applyOptions needs before
    // the context is opened.
    CodecContextPtr context(avcodec_alloc_context3(codec));
    if (!context)
        throw std::bad_alloc();
    return context;
}

// Searching children reaches the encoder's private options, such as preset or x265-params, as well
// as the context's own, such as b and g.
void applyOptions(AVCodecContext& context, const EncoderRecipe& recipe)
{
    for (const auto& [key, value] : recipe.options)
        avCheck(av_opt_set(&context, key.c_str(), value.c_str(), AV_OPT_SEARCH_CHILDREN),
                "设置编码参数 " + key + "=" + value);
}

}  // namespace

CodecContextPtr openVideoEncoder(const VideoSettings& settings, bool globalHeader)
{
    quietLibraryLogs();
    const EncoderRecipe recipe = recipeFor(settings);
    CodecContextPtr context = allocEncoder(recipe.encoder);
    context->width = settings.width;
    context->height = settings.height;
    context->pix_fmt = av_get_pix_fmt(recipe.pixelFormat.c_str());
    context->time_base = kVideoTimeBase;
    if (settings.compression && settings.compression->expectedSourceFrameRate > 0)
        context->framerate = AVRational{settings.compression->expectedSourceFrameRate, 1};
    if (settings.constantFrameRate) {
        // The track repeats a picture by writing its packet again, which only an intra-only
        // codec's packets allow.
        const AVCodecDescriptor* descriptor = avcodec_descriptor_get(context->codec_id);
        if (!descriptor || !(descriptor->props & AV_CODEC_PROP_INTRA_ONLY))
            throw PlatformError("恒定帧率只适用于帧内编码（" + recipe.encoder + " 不是）");
        if (*settings.constantFrameRate < 1)
            throw PlatformError("恒定帧率必须为正数");
        // A picture's time is its frame slot: every picture lasts exactly one tick.
        context->time_base = AVRational{1, *settings.constantFrameRate};
        // Replaces any expected source rate set above. At 30, pts 45 means 1.5 s, where the 90000
        // base would count 135000.
        context->framerate = AVRational{*settings.constantFrameRate, 1};
    }
    if (globalHeader)
        context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // ProRes passes flags as "+qscale"; the plus adds to the flags, so the global header bit set
    // above survives.
    applyOptions(*context, recipe);
    avCheck(avcodec_open2(context.get(), nullptr, nullptr), "打开编码器 " + recipe.encoder);
    return context;
}

CodecContextPtr openAudioEncoder(const AudioSettings& settings, bool globalHeader)
{
    quietLibraryLogs();
    const EncoderRecipe recipe = recipeFor(settings);
    CodecContextPtr context = allocEncoder(recipe.encoder);
    context->sample_fmt = av_get_sample_fmt(recipe.pixelFormat.c_str());
    context->sample_rate = settings.sampleRate;
    av_channel_layout_default(&context->ch_layout, settings.numberOfChannels);
    // One tick is one sample: at 48000 Hz, a frame of 1024 samples advances pts by 1024.
    context->time_base = AVRational{1, settings.sampleRate};
    if (globalHeader)
        context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    applyOptions(*context, recipe);
    avCheck(avcodec_open2(context.get(), nullptr, nullptr), "打开编码器 " + recipe.encoder);
    return context;
}

}  // namespace tarvo::ffmpeg
