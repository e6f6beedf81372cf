#include "platform/ffmpeg/VideoInput.h"

#include "platform/ffmpeg/EncoderSetup.h"
#include "platform/ffmpeg/FFmpegError.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cstring>
#include <new>
#include <thread>

namespace tarvo::ffmpeg {

namespace {

// Captured pictures waiting for conversion, which is quick: a few are enough. Kept below the
// capture's pool of 6 frames in flight: the queue must fill before the pool runs dry, or a
// slow writer makes the capture skip grabs that nobody counts as dropped.
constexpr std::size_t kMinVideoQueueFrames = 2;
constexpr std::size_t kMaxVideoQueueFrames = 4;
constexpr std::size_t kVideoQueueBytes = std::size_t{64} << 20;
// Converted pictures waiting for the encoder: enough to ride out its slow moments (start-up,
// key frames, lookahead), about half a second at 30 fps in 1080p, without holding much
// memory. Bounded in bytes, since one 3840×2160 picture is 12 MB (33 MB in 10-bit 4:2:2)
// while a small window's is a few hundred kB.
constexpr std::size_t kMinBacklogPictures = 2;
constexpr std::size_t kMaxBacklogPictures = 16;
constexpr std::size_t kBacklogBytes = std::size_t{48} << 20;
// Pictures a frame-threaded encoder may still hold after taking them.
constexpr std::size_t kEncoderHeldPictures = 6;
// Pictures made ready before the first frame arrives.
constexpr std::size_t kReadyPicturesBytes = std::size_t{32} << 20;

std::size_t picturesWithin(std::size_t budget, std::size_t pictureBytes, std::size_t least, std::size_t most)
{
    return std::clamp(budget / std::max<std::size_t>(pictureBytes, 1), least, most);
}

std::size_t queuedCaptures(const VideoSettings& settings)
{
    const std::size_t bgraBytes = std::size_t{4} * static_cast<std::size_t>(std::max(settings.width, 1))
        * static_cast<std::size_t>(std::max(settings.height, 1));
    return picturesWithin(kVideoQueueBytes, bgraBytes, kMinVideoQueueFrames, kMaxVideoQueueFrames);
}

std::size_t encoderPictureBytes(const VideoSettings& settings)
{
    const int bytes = av_image_get_buffer_size(av_get_pix_fmt(recipeFor(settings).pixelFormat.c_str()),
                                               std::max(settings.width, 1), std::max(settings.height, 1), 1);
    return static_cast<std::size_t>(std::max(bytes, 1));
}

std::size_t backlogPictures(const VideoSettings& settings)
{
    return picturesWithin(kBacklogBytes, encoderPictureBytes(settings), kMinBacklogPictures, kMaxBacklogPictures);
}

SwsPtr makeConverter(int width, int height, AVPixelFormat to)
{
    SwsPtr converter(sws_alloc_context());
    if (!converter)
        throw std::bad_alloc();
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    av_opt_set_int(converter.get(), "srcw", width, 0);
    av_opt_set_int(converter.get(), "srch", height, 0);
    av_opt_set_int(converter.get(), "src_format", AV_PIX_FMT_BGRA, 0);
    av_opt_set_int(converter.get(), "dstw", width, 0);
    av_opt_set_int(converter.get(), "dsth", height, 0);
    av_opt_set_int(converter.get(), "dst_format", to, 0);
    // Same size in and out: only the chroma is resampled, and the cheapest filter is as good
    // as any for that on screen content.
    av_opt_set_int(converter.get(), "sws_flags", SWS_FAST_BILINEAR, 0);
    av_opt_set_int(converter.get(), "threads", threads, 0);
    avCheck(sws_init_context(converter.get(), nullptr, nullptr), "准备颜色转换");
    // Full-range RGB in, BT.709 limited-range YUV out, matching the tags in the file.
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    avCheck(sws_setColorspaceDetails(converter.get(), bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16), "准备颜色转换");
    return converter;
}

}  // namespace

VideoInput::VideoInput(const VideoSettings& settings, bool globalHeader)
    : EncodingInput(MediaType::video, openVideoEncoder(settings, globalHeader), queuedCaptures(settings),
                    backlogPictures(settings)),
      // Room for every picture in the backlog, those the encoder holds and the one being
      // converted, so that a picture is never copied to make it writable.
      maxPictures_(backlogPictures(settings) + kEncoderHeldPictures + 1)
{
    // 'hvc1' keeps the parameter sets in the sample description only, which every player,
    // Apple's included, opens; FFmpeg's default 'hev1' is refused by some.
    if (settings.codec == VideoCodec::hevc)
        codecTag_ = MKTAG('h', 'v', 'c', '1');
    converter_ = makeConverter(settings.width, settings.height, encoder_->pix_fmt);
    makeReadyPictures(picturesWithin(kReadyPicturesBytes, encoderPictureBytes(settings), 1, maxPictures_));
}

FramePtr VideoInput::makePicture() const
{
    FramePtr frame = allocFrame();
    frame->format = encoder_->pix_fmt;
    frame->width = encoder_->width;
    frame->height = encoder_->height;
    frame->color_primaries = encoder_->color_primaries;
    frame->color_trc = encoder_->color_trc;
    frame->colorspace = encoder_->colorspace;
    frame->color_range = encoder_->color_range;
    avCheck(av_frame_get_buffer(frame.get(), 0), "分配画面缓冲");
    return frame;
}

void VideoInput::makeReadyPictures(std::size_t count)
{
    // An encoder's first moments take pictures faster than it lets them go. Pictures made
    // then would be faulted in page by page while frames keep arriving (a few milliseconds per
    // 1080p picture), enough to fill the queue in front; so the first few are made, and
    // touched, now.
    while (pictures_.size() < count) {
        FramePtr frame = makePicture();
        for (AVBufferRef* buffer : frame->buf)
            if (buffer)
                std::memset(buffer->data, 0, buffer->size);
        pictures_.push_back(std::move(frame));
    }
}

AVFrame& VideoInput::writablePicture()
{
    // Frame-threaded encoders keep the pictures they are working on; reuse one they have let
    // go of rather than copying or allocating (and page-faulting) a whole picture each time.
    for (const auto& frame : pictures_)
        if (av_frame_is_writable(frame.get()))
            return *frame;
    if (pictures_.size() < maxPictures_) {
        pictures_.push_back(makePicture());
        return *pictures_.back();
    }
    AVFrame& oldest = *pictures_[next_++ % pictures_.size()];
    avCheck(av_frame_make_writable(&oldest), "分配画面缓冲");
    return oldest;
}

void VideoInput::convert(const PixelBuffer& image, AVFrame& picture)
{
    if (image.width() != encoder_->width || image.height() != encoder_->height)
        throw PlatformError("画面尺寸与录制尺寸不一致");
    FramePtr source = allocFrame();
    source->format = AV_PIX_FMT_BGRA;
    source->width = image.width();
    source->height = image.height();
    source->data[0] = const_cast<uint8_t*>(image.baseAddress());
    source->linesize[0] = static_cast<int>(image.bytesPerRow());
    // The scaler takes a reference to its source and copies a frame that has no buffer into a
    // new allocation first: a whole extra picture per frame, freshly page-faulted at 4K. A
    // read-only buffer over the picture's own memory avoids that; the scaler lets go of it
    // before this returns, while the sample still holds the picture.
    source->buf[0] = av_buffer_create(source->data[0], image.byteCount(), [](void*, uint8_t*) {}, nullptr,
                                      AV_BUFFER_FLAG_READONLY);
    if (!source->buf[0])
        throw std::bad_alloc();
    avCheck(sws_scale_frame(converter_.get(), &picture, source.get()), "颜色转换");
}

void VideoInput::prepare(const SampleBuffer& sample)
{
    const auto start = core().sessionStart();
    if (!start || !sample.imageBuffer())
        return;
    const MediaTime pts = sample.presentationTime();
    if (const auto end = core().sessionEnd(); end && pts >= *end)
        return;  // the file ends before this picture
    int64_t ticks = ffmpeg::ticks(pts - *start, encoder_->time_base);
    // Two capture times closer than one tick must still reach the muxer in strict order.
    if (ticks <= lastTicks_)
        ticks = lastTicks_ + 1;
    lastTicks_ = ticks;
    AVFrame& picture = writablePicture();
    convert(*sample.imageBuffer(), picture);
    picture.pts = ticks;
    // The backlog takes its own reference: the picture stays unwritable, and out of
    // writablePicture()'s reach, until the encoder is done with it.
    FramePtr queued(av_frame_clone(&picture));
    if (!queued)
        throw std::bad_alloc();
    submit(std::move(queued));
}

}  // namespace tarvo::ffmpeg
