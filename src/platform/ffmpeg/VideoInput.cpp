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
    : VideoInput(settings, openVideoEncoder(settings, globalHeader))
{
}

VideoInput::VideoInput(const VideoSettings& settings, CodecContextPtr encoder)
    : EncodingInput(MediaType::video, std::move(encoder), queuedCaptures(settings),
                    backlogPictures(settings), Thinning::whenBehind),
      // Room for every picture in the backlog, those the encoder holds, the one being
      // converted and the last one kept for its unchanged rows, so that a picture is never
      // copied to make it writable (and, at a constant rate, the one held back for its slot).
      maxPictures_(backlogPictures(settings) + kEncoderHeldPictures + 2 + (settings.constantFrameRate ? 1 : 0)),
      constantRate_(settings.constantFrameRate.has_value())
{
    // 'hvc1' keeps the parameter sets in the sample description only, which every player,
    // Apple's included, opens; FFmpeg's default 'hev1' is refused by some.
    if (settings.codec == VideoCodec::hevc)
        codecTag_ = MKTAG('h', 'v', 'c', '1');
    converter_ = makeConverter(settings.width, settings.height, encoder_->pix_fmt);
    const AVPixFmtDescriptor* format = av_pix_fmt_desc_get(encoder_->pix_fmt);
    rowAlignment_ = std::max(static_cast<int>(sws_receive_slice_alignment(converter_.get())),
                             1 << (format ? format->log2_chroma_h : 0));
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

namespace {

// The image as the converter's source frame, without copying its pixels.
FramePtr sourceFrame(const PixelBuffer& image)
{
    FramePtr source = allocFrame();
    source->format = AV_PIX_FMT_BGRA;
    source->width = image.width();
    source->height = image.height();
    source->data[0] = const_cast<uint8_t*>(image.baseAddress());
    source->linesize[0] = static_cast<int>(image.bytesPerRow());
    // The scaler takes a reference to its source and copies a frame that has no buffer into a
    // new allocation first: a whole extra picture per frame, freshly page-faulted at 4K. A
    // read-only buffer over the picture's own memory avoids that; the scaler lets go of it
    // before the conversion returns, while the sample still holds the picture.
    source->buf[0] = av_buffer_create(source->data[0], image.byteCount(), [](void*, uint8_t*) {}, nullptr,
                                      AV_BUFFER_FLAG_READONLY);
    if (!source->buf[0])
        throw std::bad_alloc();
    return source;
}

}  // namespace

void VideoInput::convert(const PixelBuffer& image, AVFrame& picture)
{
    if (image.width() != encoder_->width || image.height() != encoder_->height)
        throw PlatformError("画面尺寸与录制尺寸不一致");
    // Only what changed since the picture converted last, when the image says what that is
    // against that very picture; a picture turned away in between, or a source that does not
    // know, has it converted whole.
    const bool follows = lastPicture_ && image.serial() != 0;
    if (follows && image.serial() == lastSerial_) {
        copyRows(picture, *lastPicture_, 0, picture.height);  // the same image again
    } else if (follows && image.changesAfter() == lastSerial_) {
        const auto rows = rowsToConvert(image.changedRects(), picture.height, rowAlignment_);
        int row = 0;
        for (const RowSpan& span : rows) {
            copyRows(picture, *lastPicture_, row, span.begin);
            row = span.end;
        }
        copyRows(picture, *lastPicture_, row, picture.height);
        convertRows(image, picture, rows);
    } else {
        convertRows(image, picture, {RowSpan{0, picture.height}});
    }
    // Kept by reference: the pool never writes into it while this holds it.
    lastPicture_.reset(av_frame_clone(&picture));
    if (!lastPicture_)
        throw std::bad_alloc();
    lastSerial_ = image.serial();
}

void VideoInput::convertRows(const PixelBuffer& image, AVFrame& picture, const std::vector<RowSpan>& rows)
{
    if (rows.empty())
        return;
    FramePtr source = sourceFrame(image);
    if (rows.size() == 1 && rows.front().begin == 0 && rows.front().end == picture.height) {
        avCheck(sws_scale_frame(converter_.get(), &picture, source.get()), "颜色转换");
        return;
    }
    // The whole image is there: each span of output rows is made from the rows it needs
    // (a chroma row from the two luma rows it covers), as in a whole conversion.
    avCheck(sws_frame_start(converter_.get(), &picture, source.get()), "颜色转换");
    int result = sws_send_slice(converter_.get(), 0, static_cast<unsigned>(image.height()));
    for (auto span = rows.begin(); result >= 0 && span != rows.end(); ++span)
        result = sws_receive_slice(converter_.get(), static_cast<unsigned>(span->begin),
                                   static_cast<unsigned>(span->end - span->begin));
    sws_frame_end(converter_.get());
    avCheck(result, "颜色转换");
}

void VideoInput::copyRows(AVFrame& picture, const AVFrame& from, int begin, int end) const
{
    if (begin >= end)
        return;
    const AVPixFmtDescriptor* format = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(picture.format));
    for (int plane = 0; plane < AV_NUM_DATA_POINTERS && picture.data[plane]; ++plane) {
        const int shift = (plane == 1 || plane == 2) ? format->log2_chroma_h : 0;
        const int top = begin >> shift;
        const int bottom = -((-end) >> shift);  // rounded up: a chroma row shared by the last luma row
        const int bytes = av_image_get_linesize(static_cast<AVPixelFormat>(picture.format), picture.width, plane);
        av_image_copy_plane(picture.data[plane] + static_cast<std::ptrdiff_t>(picture.linesize[plane]) * top,
                            picture.linesize[plane],
                            from.data[plane] + static_cast<std::ptrdiff_t>(from.linesize[plane]) * top,
                            from.linesize[plane], bytes, bottom - top);
    }
}

int VideoInput::samplesHeldBack() const
{
    // At a constant rate a picture also waits for a later slot to be taken.
    return EncodingInput::samplesHeldBack() + (constantRate_ ? 1 : 0);
}

std::optional<int64_t> VideoInput::lastSlot() const
{
    const auto length = core().sessionLength();
    if (!length)
        return std::nullopt;
    return ticks(*length, encoder_->time_base) - 1;
}

void VideoInput::prepare(const SampleBuffer& sample)
{
    const auto start = core().sessionStart();
    if (!start || !sample.imageBuffer())
        return;
    const MediaTime pts = sample.presentationTime();
    if (const auto end = core().sessionEnd(); end && pts >= *end)
        return;  // the file ends before this picture
    core().noteReached(pts - *start);
    int64_t ticks = ffmpeg::ticks(pts - *start, encoder_->time_base);
    if (constantRate_) {
        // A picture taken just before the stop may round to the slot at the end, which the
        // file does not have: it takes the last slot there is.
        if (const auto last = lastSlot())
            ticks = std::min(ticks, *last);
        if (ticks < 0)
            return;
    } else {
        // Two capture times closer than one tick must still reach the muxer in strict order.
        if (ticks <= lastTicks_)
            ticks = lastTicks_ + 1;
        lastTicks_ = ticks;
    }
    AVFrame& picture = writablePicture();
    convert(*sample.imageBuffer(), picture);
    picture.pts = ticks;
    // The backlog takes its own reference: the picture stays unwritable, and out of
    // writablePicture()'s reach, until the encoder is done with it.
    FramePtr queued(av_frame_clone(&picture));
    if (!queued)
        throw std::bad_alloc();
    if (!constantRate_) {
        submit(std::move(queued));
        return;
    }
    // Capture times only grow, so a held picture is on this slot or an earlier one.
    if (heldPicture_ && heldPicture_->pts < ticks)
        submitHeldPicture();
    heldPicture_ = std::move(queued);
}

void VideoInput::submitHeldPicture()
{
    lastTicks_ = heldPicture_->pts;
    submit(std::move(heldPicture_));
}

void VideoInput::flush()
{
    if (!heldPicture_)
        return;
    // Held since before the end was known, it may sit on the slot at the end; moved to the
    // last slot it would meet the picture already there, which then stays.
    if (const auto last = lastSlot()) {
        heldPicture_->pts = std::min(heldPicture_->pts, *last);
        if (heldPicture_->pts <= lastTicks_) {
            heldPicture_.reset();
            return;
        }
    }
    submitHeldPicture();
}

void VideoInput::deliver(PacketPtr packet)
{
    if (!constantRate_) {
        writeToFile(std::move(packet));
        return;
    }
    repeatLastPacketUntil(packet->pts);
    if (!lastPacket_)
        lastPacket_ = allocPacket();
    av_packet_unref(lastPacket_.get());
    avCheck(av_packet_ref(lastPacket_.get(), packet.get()), "重复画面");
    writeToFile(std::move(packet));
}

void VideoInput::endOfPackets()
{
    // The last picture lasts until the session end, one slot at a time.
    if (const auto length = core().sessionLength(); constantRate_ && length)
        repeatLastPacketUntil(ticks(*length, encoder_->time_base));
}

void VideoInput::repeatLastPacketUntil(int64_t slot)
{
    if (!lastPacket_)
        return;
    // Intra-only pictures: the same compressed picture again, not encoded again, so an
    // unchanged screen costs no more than writing its bytes.
    for (int64_t next = lastPacket_->pts + 1; next < slot; ++next) {
        PacketPtr repeat = allocPacket();
        avCheck(av_packet_ref(repeat.get(), lastPacket_.get()), "重复画面");
        repeat->pts = repeat->dts = next;
        repeat->duration = 1;
        lastPacket_->pts = lastPacket_->dts = next;
        writeToFile(std::move(repeat));
    }
}

}  // namespace tarvo::ffmpeg
