/*
 * Reads recordings back through libavformat and libavcodec. An asset opens the file just long
 * enough to note its duration and tracks; a reader opens it again by path and decodes one of those
 * tracks. The calls go addTrackOutput(), startReading(), then copyNextSampleBuffer() until it
 * returns null, and status() then tells the end of the track from a failure. Each call for a
 * sample pulls a frame from the decoder, feeds it packets while it asks for more, and converts the
 * frame to BGRA or float sound.
 */
#include "platform/ffmpeg/FFmpegServices.h"

#include "platform/ffmpeg/FFmpegError.h"
#include "platform/ffmpeg/FFmpegHandles.h"

#include <cstring>

namespace tarvo {

namespace {

using namespace ffmpeg;

// Throws a PlatformError when the file can't be opened or probed. The handle takes ownership
// before the probe, so a throw there still closes the file.
InputFormatPtr openInput(const std::filesystem::path& url)
{
    quietLibraryLogs();
    AVFormatContext* raw = nullptr;
    avCheck(avformat_open_input(&raw, url.c_str(), nullptr, nullptr), "打开录屏文件");
    InputFormatPtr context(raw);
    avCheck(avformat_find_stream_info(context.get(), nullptr), "读取录屏文件");
    return context;
}

// Rescales ticks to microseconds, rounding to the nearest: 3003 ticks of 1/90000 s become 33367.
MediaTime toMediaTime(int64_t value, AVRational timeBase)
{
    return MediaTime::make(av_rescale_q(value, timeBase, AVRational{1, 1'000'000}), 1'000'000);
}

// A snapshot taken at construction: the file is closed again when the constructor ends, and the
// getters answer from the stored copies.
class FFmpegAsset final : public Asset {
public:
    explicit FFmpegAsset(const std::filesystem::path& url) : url_(url)
    {
        const InputFormatPtr context = openInput(url);
        // The container's duration counts in AV_TIME_BASE units. An unknown one becomes an invalid
        // time, as the marker value would otherwise be rescaled like a real length.
        duration_ = context->duration == AV_NOPTS_VALUE ? MediaTime::invalid()
                                                        : toMediaTime(context->duration, AV_TIME_BASE_Q);
        for (unsigned i = 0; i < context->nb_streams; ++i) {
            const AVCodecParameters* p = context->streams[i]->codecpar;
            // The index is the stream's number in the container, not its place in the list: with
            // video, data and audio streams, the sole audio track has index 2. The reader looks
            // streams up by this number.
            AssetTrack track{static_cast<int>(i), p->codec_type == AVMEDIA_TYPE_VIDEO, 0, 0};
            if (p->codec_type == AVMEDIA_TYPE_VIDEO) {
                track.naturalWidth = p->width;
                track.naturalHeight = p->height;
                video_.push_back(track);
            } else if (p->codec_type == AVMEDIA_TYPE_AUDIO) {
                audio_.push_back(track);
            }
        }
    }

    std::filesystem::path url() const override { return url_; }
    MediaTime duration() const override { return duration_; }
    std::vector<AssetTrack> videoTracks() const override { return video_; }
    std::vector<AssetTrack> audioTracks() const override { return audio_; }

private:
    std::filesystem::path url_;
    MediaTime duration_;
    std::vector<AssetTrack> video_;
    std::vector<AssetTrack> audio_;
};

// Decodes one track into BGRA pictures or interleaved float PCM.
class FFmpegAssetReader final : public AssetReader {
public:
    // Reads nothing but the asset's path and doesn't keep the asset. Having its own demuxer gives
    // each reader its own position in the file.
    explicit FFmpegAssetReader(const std::shared_ptr<Asset>& asset)
        : context_(openInput(asset->url())), packet_(allocPacket()), frame_(allocFrame())
    {
    }

    void addTrackOutput(const AssetTrack& track, OutputFormat format) override
    {
        // stream_ is set by the first successful call, so a second one throws even before reading
        // starts.
        if (status_ != Status::unknown || stream_ >= 0)
            throw PlatformError("读取器只支持一条轨道输出");
        if (track.index < 0 || static_cast<unsigned>(track.index) >= context_->nb_streams)
            throw PlatformError("轨道不存在");
        stream_ = track.index;
        format_ = format;
    }

    bool startReading() override
    {
        // A call out of order returns false and leaves status and error as they were; a failure
        // further down also returns false, but records both.
        if (status_ != Status::unknown || stream_ < 0)
            return false;
        try {
            const AVStream* stream = context_->streams[stream_];
            const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
            if (!codec)
                avCheck(AVERROR_DECODER_NOT_FOUND, "打开解码器");
            decoder_.reset(avcodec_alloc_context3(codec));
            if (!decoder_)
                throw std::bad_alloc();
            avCheck(avcodec_parameters_to_context(decoder_.get(), stream->codecpar), "打开解码器");
            // Packets reach the decoder with their timestamps in the stream's time base, which it
            // can't tell from the packets themselves.
            decoder_->pkt_timebase = stream->time_base;
            avCheck(avcodec_open2(decoder_.get(), codec, nullptr), "打开解码器");
            // Lets the demuxer skip the other tracks' data. feedDecoder() still checks the stream
            // index of what it gets.
            for (unsigned i = 0; i < context_->nb_streams; ++i)
                context_->streams[i]->discard = static_cast<int>(i) == stream_ ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
        } catch (...) {
            fail(std::current_exception());
            return false;
        }
        status_ = Status::reading;
        return true;
    }

    SampleBuffer::Ptr copyNextSampleBuffer() override
    {
        if (status_ != Status::reading)
            return nullptr;
        try {
            for (;;) {
                // Frames are taken out before more packets go in, since one packet may yield no
                // frame, one or several. EAGAIN means the decoder is empty and wants input.
                const int received = avcodec_receive_frame(decoder_.get(), frame_.get());
                if (received == 0)
                    return convert();
                if (received == AVERROR_EOF) {
                    status_ = Status::completed;
                    return nullptr;
                }
                if (received != AVERROR(EAGAIN))
                    avCheck(received, "解码");
                feedDecoder();
            }
        } catch (...) {
            fail(std::current_exception());
            return nullptr;
        }
    }

    Status status() const override { return status_; }
    std::exception_ptr error() const override { return error_; }

private:
    // Called from the catch blocks, so callers see null or false instead of an exception. A failed
    // reader stays failed: both reading methods check the status first.
    void fail(std::exception_ptr error)
    {
        error_ = std::move(error);
        status_ = Status::failed;
    }

    // Sends the decoder one packet of the chosen track, or the end-of-stream signal.
    void feedDecoder()
    {
        for (;;) {
            const int read = av_read_frame(context_.get(), packet_.get());
            if (read == AVERROR_EOF) {
                // A null packet starts draining: the decoder hands out the frames it still holds
                // back, then reports AVERROR_EOF, which completes the reading.
                avCheck(avcodec_send_packet(decoder_.get(), nullptr), "解码");
                return;
            }
            avCheck(read, "读取录屏文件");
            if (packet_->stream_index == stream_) {
                const int sent = avcodec_send_packet(decoder_.get(), packet_.get());
                // Released before the result is checked, so the shared packet is empty again even
                // when the check throws.
                av_packet_unref(packet_.get());
                avCheck(sent, "解码");
                return;
            }
            av_packet_unref(packet_.get());
        }
    }

    SampleTiming timingOf(const AVFrame& frame, int64_t duration) const
    {
        const AVRational tb = context_->streams[stream_]->time_base;
        // The decoder's best estimate, which can fill in for a frame without a timestamp of its
        // own.
        const int64_t pts = frame.best_effort_timestamp;
        return SampleTiming{toMediaTime(duration, tb),
                            pts == AV_NOPTS_VALUE ? MediaTime::invalid() : toMediaTime(pts, tb),
                            MediaTime::invalid()};
    }

    SampleBuffer::Ptr convert()
    {
        if (format_ == OutputFormat::bgra32)
            return convertPicture();
        return convertSound();
    }

    SampleBuffer::Ptr convertPicture()
    {
        auto image = std::make_shared<PixelBuffer>(frame_->width, frame_->height);
        // sws_getCachedContext() returns the same context if nothing changed, or frees it and
        // makes another. Ownership is therefore released first: with get(), reset() would free the
        // context just returned.
        toBgra_.reset(sws_getCachedContext(toBgra_.release(), frame_->width, frame_->height,
                                           static_cast<AVPixelFormat>(frame_->format), frame_->width, frame_->height,
                                           AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr));
        if (!toBgra_)
            throw PlatformError("无法转换解码后的画面");
        // Decode with the matrix and range the stream is tagged with; swscale assumes BT.601.
        const int matrix = frame_->colorspace == AVCOL_SPC_UNSPECIFIED ? SWS_CS_DEFAULT : frame_->colorspace;
        // A stream without a range tag counts as limited range. The output is full range, with
        // brightness 0 and contrast and saturation at 1.0 in 16.16 fixed point.
        const int fullRange = frame_->color_range == AVCOL_RANGE_JPEG ? 1 : 0;
        sws_setColorspaceDetails(toBgra_.get(), sws_getCoefficients(matrix), fullRange, sws_getCoefficients(SWS_CS_DEFAULT),
                                 1, 0, 1 << 16, 1 << 16);
        uint8_t* dst[] = {image->baseAddress()};
        const int dstStride[] = {static_cast<int>(image->bytesPerRow())};
        sws_scale(toBgra_.get(), frame_->data, frame_->linesize, 0, frame_->height, dst, dstStride);
        // The timing is read before the unref, which resets the frame's fields.
        auto sample = SampleBuffer::makeVideo(image, timingOf(*frame_, frame_->pkt_duration));
        av_frame_unref(frame_.get());
        return sample;
    }

    SampleBuffer::Ptr convertSound()
    {
        const int channels = frame_->ch_layout.nb_channels;
        // Built from the first frame and kept for the later ones. Rate and channel layout are the
        // same on both sides, so just the sample format changes, from planar to interleaved where
        // needed.
        if (!toFloat_) {
            SwrContext* raw = nullptr;
            avCheck(swr_alloc_set_opts2(&raw, &frame_->ch_layout, AV_SAMPLE_FMT_FLT, frame_->sample_rate,
                                        &frame_->ch_layout, static_cast<AVSampleFormat>(frame_->format),
                                        frame_->sample_rate, 0, nullptr),
                    "准备声音转换");
            toFloat_.reset(raw);
            avCheck(swr_init(toFloat_.get()), "准备声音转换");
        }
        auto block = std::make_shared<AudioBlock>();
        // Interleaved 32-bit floats, one frame per packet: stereo gives 8 bytes per packet and per
        // frame.
        block->description = AudioStreamDescription{static_cast<double>(frame_->sample_rate),
                                                    AudioStreamDescription::kLinearPCM,
                                                    AudioStreamDescription::isFloat | AudioStreamDescription::isPacked,
                                                    static_cast<uint32_t>(4 * channels), 1,
                                                    static_cast<uint32_t>(4 * channels),
                                                    static_cast<uint32_t>(channels), 32};
        // Room for the whole frame, cut below to what was converted: 1024 stereo samples take 8192
        // bytes.
        block->bytes.resize(static_cast<std::size_t>(frame_->nb_samples) * 4 * static_cast<std::size_t>(channels));
        uint8_t* out[] = {block->bytes.data()};
        // extended_data reaches every plane, also when planar sound has more channels than the
        // frame's fixed data array has entries.
        const int converted = avCheck(swr_convert(toFloat_.get(), out, frame_->nb_samples,
                                                  const_cast<const uint8_t**>(frame_->extended_data), frame_->nb_samples),
                                      "声音转换");
        block->bytes.resize(static_cast<std::size_t>(converted) * 4 * static_cast<std::size_t>(channels));
        auto sample = SampleBuffer::makeAudio(block, timingOf(*frame_, frame_->nb_samples));
        av_frame_unref(frame_.get());
        return sample;
    }

    InputFormatPtr context_;
    CodecContextPtr decoder_;
    PacketPtr packet_;
    FramePtr frame_;
    SwsPtr toBgra_;
    SwrPtr toFloat_;
    // Negative until addTrackOutput() has chosen a track; startReading() refuses to run before
    // that.
    int stream_ = -1;
    OutputFormat format_ = OutputFormat::bgra32;
    Status status_ = Status::unknown;
    std::exception_ptr error_;
};

}  // namespace

}  // namespace tarvo

namespace tarvo::ffmpeg {

std::shared_ptr<Asset> openAsset(const std::filesystem::path& url) { return std::make_shared<FFmpegAsset>(url); }

// The asset must not be null. Throws if its file can't be opened any more, for example because it
// was moved since.
std::unique_ptr<AssetReader> makeAssetReader(const std::shared_ptr<Asset>& asset)
{
    return std::make_unique<FFmpegAssetReader>(asset);
}

}  // namespace tarvo::ffmpeg
