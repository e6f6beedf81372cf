#include "platform/ffmpeg/FFmpegMuxer.h"

#include "platform/ffmpeg/FFmpegError.h"
#include "platform/ffmpeg/SilentSound.h"
#include "platform/moviefile/MovieFinaliser.h"

extern "C" {
#include <libavutil/opt.h>
}

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

namespace tarvo::ffmpeg {

namespace {

// A killed recorder loses at most about this much of the recording.
constexpr double kFragmentSeconds = 1.0;
// The muxer holds a fragment's media in memory until the cut: a 4K editing master would hold
// a quarter of a gigabyte per second.
constexpr int64_t kMaxFragmentBytes = 16 * 1024 * 1024;

// Fragments cut on request, the index written with the first one (so edit lists and the
// encoders' start delays are known), no random-access trailer (the regular index replaces it).
// Fragments name no absolute offsets (default_base_moof): the file holds the marker box,
// unknown to FFmpeg, after the file type.
constexpr const char* kFragmentedFlags = "+frag_custom+delay_moov+skip_trailer+default_base_moof";

// FFmpeg's own default buffer for files.
constexpr int kIoBufferBytes = 32 * 1024;

// FFmpeg 5.1 declares the written bytes non-const. The file's -errno is FFmpeg's AVERROR.
int writeTo(void* opaque, uint8_t* data, int size) { return static_cast<RecordingFile*>(opaque)->write(data, size); }

int64_t seekIn(void* opaque, int64_t offset, int whence)
{
    auto* file = static_cast<RecordingFile*>(opaque);
    if (whence & AVSEEK_SIZE)
        return file->size();
    return file->seek(offset, whence & ~AVSEEK_FORCE);
}

// FFmpeg's I/O on the recording's file (seekable).
IoContextPtr ioOn(RecordingFile& file)
{
    auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferBytes));
    if (!buffer)
        throw std::bad_alloc();
    IoContextPtr io(avio_alloc_context(buffer, kIoBufferBytes, 1, &file, nullptr, writeTo, seekIn));
    if (!io) {
        av_free(buffer);
        throw std::bad_alloc();
    }
    return io;
}

std::unique_ptr<RecordingFile> createRecordingFile(const std::filesystem::path& url)
{
    try {
        return std::make_unique<RecordingFile>(url, markerBox(kRecordingMarker));
    } catch (const std::system_error& failure) {
        throw PlatformError(describeAvError(AVERROR(failure.code().value()), "创建录屏文件"));
    }
}

}  // namespace

int64_t ticks(const MediaTime& time, AVRational timeBase)
{
    return av_rescale_q_rnd(time.value, AVRational{1, time.timescale}, timeBase, AV_ROUND_NEAR_INF);
}

Muxer::Muxer(const std::filesystem::path& url, FileType type)
    : url_(url), type_(type)
{
    quietLibraryLogs();
    AVFormatContext* raw = nullptr;
    const char* format = type == FileType::mpeg4 ? "mp4" : "mov";
    avCheck(avformat_alloc_output_context2(&raw, nullptr, format, url.c_str()), "创建录屏文件");
    context_.reset(raw);
}

std::optional<std::filesystem::path> Muxer::currentPath() const
{
    // Not under the muxer's lock: a fragment being written may hold that for a while.
    std::lock_guard lock(finishedAtMutex_);
    // A finished copy renamed over the file leaves the descriptor on the replaced one.
    if (finishedAt_)
        return finishedAt_;
    if (!file_)
        return std::nullopt;
    return currentPathOf(file_->fd());
}

bool Muxer::keptWrittenMedia() const
{
    {
        std::lock_guard lock(finishedAtMutex_);
        if (finishedAt_)
            return true;
    }
    return fragmentWritten_ && file_ && currentPathOf(file_->fd());
}

bool Muxer::canHold(AVCodecID codec) const
{
    return avformat_query_codec(context_->oformat, codec, FF_COMPLIANCE_NORMAL) == 1;
}

int Muxer::addStream(const AVCodecContext& encoder, uint32_t codecTag, const std::string& title)
{
    std::lock_guard lock(mutex_);
    AVStream* stream = avformat_new_stream(context_.get(), nullptr);
    if (!stream)
        throw std::bad_alloc();
    avCheck(avcodec_parameters_from_context(stream->codecpar, &encoder), "创建轨道");
    if (codecTag)
        stream->codecpar->codec_tag = codecTag;
    if (!title.empty()) {
        // The handler's name is what QuickTime players and editors show for a track; the
        // title is what FFmpeg-based players (mpv, VLC) show.
        av_dict_set(&stream->metadata, "handler_name", title.c_str(), 0);
        av_dict_set(&stream->metadata, "title", title.c_str(), 0);
    }
    stream->time_base = encoder.time_base;
    if (encoder.codec_type == AVMEDIA_TYPE_VIDEO && encoder.framerate.num > 0)
        stream->avg_frame_rate = encoder.framerate;
    tracks_.push_back(Track{stream, encoder.time_base, nullptr, {}});
    return stream->index;
}

void Muxer::writeHeader(bool indexFirst)
{
    std::lock_guard lock(mutex_);
    indexFirst_ = indexFirst;
    if (!file_) {
        auto file = createRecordingFile(url_);
        // FFmpeg writes through the file's own descriptor, which outlives a rename of its path.
        io_ = ioOn(*file);
        context_->pb = io_.get();
        context_->flags |= AVFMT_FLAG_CUSTOM_IO;
        std::lock_guard named(finishedAtMutex_);
        file_ = std::move(file);
    }
    AVDictionary* options = nullptr;
    av_dict_set(&options, "movflags", kFragmentedFlags, 0);
    const int result = avformat_write_header(context_.get(), &options);
    av_dict_free(&options);
    avCheck(result, "写入文件头");
    headerWritten_ = true;
}

void Muxer::write(int stream, PacketPtr packet, AVRational encoderTimeBase,
                  std::chrono::steady_clock::time_point since)
{
    std::lock_guard lock(mutex_);
    Track& track = tracks_.at(static_cast<std::size_t>(stream));
    track.encoderTimeBase = encoderTimeBase;
    packet->stream_index = stream;
    if (track.held) {
        track.held->duration = packet->dts - track.held->dts;
        writeNow(track, std::move(track.held), track.heldSince);
    }
    track.held = std::move(packet);
    track.heldSince = since;
}

void Muxer::writeNow(Track& track, PacketPtr packet, std::chrono::steady_clock::time_point since)
{
    av_packet_rescale_ts(packet.get(), track.encoderTimeBase, track.stream->time_base);
    // Each fragment keeps its tracks apart, so FFmpeg's interleaving queue would only hold
    // packets back from the next cut.
    avCheck(av_write_frame(context_.get(), packet.get()), "写入录屏数据");
    cutFragmentIfDue(*packet, track, since);
}

void Muxer::cutFragmentIfDue(const AVPacket& written, Track& track, std::chrono::steady_clock::time_point since)
{
    if (written.dts != AV_NOPTS_VALUE)
        track.newest = std::max(track.newest, written.dts * av_q2d(track.stream->time_base));
    fragmentSince_ = fragmentBytes_ == 0 ? since : std::min(fragmentSince_, since);
    fragmentBytes_ += written.size;
    // Also by the clock, from when the media came in to be encoded: an encoder that falls
    // behind releases its pictures late and slower than they were taken, and the time they
    // spent waiting for it counts towards what a crash would lose.
    const bool waitedLong = std::chrono::steady_clock::now() - fragmentSince_ >=
                            std::chrono::duration<double>(kFragmentSeconds);
    if (track.newest - track.cutAt < kFragmentSeconds && fragmentBytes_ < kMaxFragmentBytes && !waitedLong)
        return;
    cutFragment(std::max(fragmentStart_, track.newest));
}

void Muxer::reach(const MediaTime& sessionTime)
{
    std::lock_guard lock(mutex_);
    if (!headerWritten_ || closed_ || !sessionTime.isNumeric() || sessionTime.value < 0)
        return;
    const int64_t micros = sessionTime.converted(1000000).value;
    file_->overwriteInserted(kMarkerReachedAt, markerReached(uint64_t(micros)));
    const double at = double(micros) / 1e6;
    if (fragmentBytes_ > 0 && at - fragmentStart_ >= kFragmentSeconds)
        cutFragment(at);
}

void Muxer::cutFragment(double at)
{
    fragmentStart_ = at;
    fragmentBytes_ = 0;
    for (Track& track : tracks_)
        track.cutAt = track.newest;
    avCheck(av_write_frame(context_.get(), nullptr), "写入录屏数据");
    // The first cut writes only the file type and the index; the fragment follows at once.
    if (!firstCutDone_) {
        firstCutDone_ = true;
        avCheck(av_write_frame(context_.get(), nullptr), "写入录屏数据");
    }
    avio_flush(context_->pb);
    avCheck(context_->pb->error, "写入录屏数据");
    fragmentWritten_ = true;
    file_->markWritten();
}

void Muxer::finish(const std::optional<MediaTime>& sessionLength, bool writeFailed)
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
            writeNow(track, std::move(last), track.heldSince);
        } catch (...) {
            if (!firstError)
                firstError = std::current_exception();
        }
    }
    // The trailer goes in even after an error: what reached the disk stays playable.
    if (headerWritten_) {
        int result = av_write_trailer(context_.get());
        avio_flush(context_->pb);
        if (result >= 0)
            result = context_->pb->error;
        if (result < 0 && !firstError)
            firstError = std::make_exception_ptr(PlatformError(describeAvError(result, "写入录屏数据")));
    }
    if (file_)
        file_->stopSyncing();
    if (headerWritten_) {
        try {
            // The sound may be on disk ahead of pictures the failure kept from it.
            if (writeFailed || firstError)
                cutSoundToPicture(file_->fd());
            finalise();
        } catch (...) {
            if (!firstError)
                firstError = std::current_exception();
        }
    }
    if (firstError)
        std::rethrow_exception(firstError);
}

void Muxer::finalise()
{
    // Read before finishing: a copy with the index first takes the file's place by this path.
    const auto path = currentPathOf(file_->fd());
    if (!path)
        throw FileDeletedError("录屏文件在录制过程中被删除");
    finaliseRecording(file_->fd(), indexFirst_ ? IndexPlacement::beforeMediaWhenCheap : IndexPlacement::afterMedia,
                      silentAacPackets);
    std::lock_guard lock(finishedAtMutex_);
    finishedAt_ = path;
}

void Muxer::abandon()
{
    std::lock_guard lock(mutex_);
    if (closed_)
        return;
    closed_ = true;
    if (!file_)
        return;
    file_->stopSyncing();
    // The file by where it is now: its old path may name another file by then.
    if (const auto path = currentPath())
        ::unlink(path->c_str());
}

}  // namespace tarvo::ffmpeg
