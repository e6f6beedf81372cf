#include "platform/ffmpeg/FFmpegMuxer.h"

#include "platform/ffmpeg/FFmpegError.h"

extern "C" {
#include <libavutil/opt.h>
}

#include <system_error>

namespace tarvo::ffmpeg {

int64_t ticks(const MediaTime& time, AVRational timeBase)
{
    return av_rescale_q_rnd(time.value, AVRational{1, time.timescale}, timeBase, AV_ROUND_NEAR_INF);
}

Muxer::Muxer(const std::filesystem::path& url, FileType type)
    : url_(url)
{
    quietLibraryLogs();
    AVFormatContext* raw = nullptr;
    const char* format = type == FileType::mpeg4 ? "mp4" : "mov";
    avCheck(avformat_alloc_output_context2(&raw, nullptr, format, url.c_str()), "创建录屏文件");
    context_.reset(raw);
    // A folder at the path would be opened "successfully" by some file protocols; say so plainly.
    std::error_code ec;
    if (std::filesystem::is_directory(url, ec))
        throw PlatformError(describeAvError(AVERROR(EISDIR), "创建录屏文件"));
    avCheck(avio_open(&context_->pb, url.c_str(), AVIO_FLAG_WRITE), "创建录屏文件");
}

bool Muxer::canHold(AVCodecID codec) const
{
    return avformat_query_codec(context_->oformat, codec, FF_COMPLIANCE_NORMAL) == 1;
}

int Muxer::addStream(const AVCodecContext& encoder, uint32_t codecTag)
{
    std::lock_guard lock(mutex_);
    AVStream* stream = avformat_new_stream(context_.get(), nullptr);
    if (!stream)
        throw std::bad_alloc();
    avCheck(avcodec_parameters_from_context(stream->codecpar, &encoder), "创建轨道");
    if (codecTag)
        stream->codecpar->codec_tag = codecTag;
    stream->time_base = encoder.time_base;
    if (encoder.codec_type == AVMEDIA_TYPE_VIDEO && encoder.framerate.num > 0)
        stream->avg_frame_rate = encoder.framerate;
    tracks_.push_back(Track{stream, encoder.time_base, nullptr});
    return stream->index;
}

void Muxer::writeHeader(bool indexFirst)
{
    std::lock_guard lock(mutex_);
    AVDictionary* options = nullptr;
    if (indexFirst)
        av_dict_set(&options, "movflags", "+faststart", 0);
    const int result = avformat_write_header(context_.get(), &options);
    av_dict_free(&options);
    avCheck(result, "写入文件头");
    headerWritten_ = true;
}

void Muxer::write(int stream, PacketPtr packet, AVRational encoderTimeBase)
{
    std::lock_guard lock(mutex_);
    Track& track = tracks_.at(static_cast<std::size_t>(stream));
    track.encoderTimeBase = encoderTimeBase;
    packet->stream_index = stream;
    if (track.held) {
        track.held->duration = packet->dts - track.held->dts;
        writeNow(track, std::move(track.held));
    }
    track.held = std::move(packet);
}

void Muxer::writeNow(Track& track, PacketPtr packet)
{
    av_packet_rescale_ts(packet.get(), track.encoderTimeBase, track.stream->time_base);
    avCheck(av_interleaved_write_frame(context_.get(), packet.get()), "写入录屏数据");
}

void Muxer::finish(const std::optional<MediaTime>& sessionLength)
{
    std::lock_guard lock(mutex_);
    if (closed_)
        return;
    closed_ = true;
    std::exception_ptr firstError;
    for (Track& track : tracks_) {
        if (!track.held)
            continue;
        PacketPtr last = std::move(track.held);
        if (sessionLength) {
            const int64_t end = ticks(*sessionLength, track.encoderTimeBase);
            if (last->pts >= end)
                continue;
            // The last picture stays on screen until the end; the last sound lasts as long as
            // it is, cut at the end.
            const bool holdsUntilEnd = track.stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
            if (holdsUntilEnd || last->duration <= 0 || last->pts + last->duration > end)
                last->duration = end - last->pts;
        }
        try {
            writeNow(track, std::move(last));
        } catch (...) {
            if (!firstError)
                firstError = std::current_exception();
        }
    }
    // The trailer goes in even after an error: what reached the disk stays playable.
    if (headerWritten_) {
        const int result = av_write_trailer(context_.get());
        if (result < 0 && !firstError)
            firstError = std::make_exception_ptr(PlatformError(describeAvError(result, "写入文件索引")));
    }
    const int closed = avio_closep(&context_->pb);
    if (closed < 0 && !firstError)
        firstError = std::make_exception_ptr(PlatformError(describeAvError(closed, "关闭录屏文件")));
    if (firstError)
        std::rethrow_exception(firstError);
}

void Muxer::abandon()
{
    std::lock_guard lock(mutex_);
    if (closed_)
        return;
    closed_ = true;
    avio_closep(&context_->pb);
    std::error_code ignored;
    std::filesystem::remove(url_, ignored);
}

}  // namespace tarvo::ffmpeg
