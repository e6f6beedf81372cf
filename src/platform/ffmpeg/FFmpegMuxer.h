#pragma once

#include "platform/AssetWriter.h"
#include "platform/MediaTime.h"
#include "platform/ffmpeg/FFmpegHandles.h"
#include "platform/moviefile/RecordingFile.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::ffmpeg {

// A media time as a count of ticks of `timeBase`, rounded to the nearest tick.
int64_t ticks(const MediaTime& time, AVRational timeBase);

// The output file: its streams, the header, the packets and the trailer. Every track's encoder
// thread writes through it, under one lock.
//
// While recording the file is fragmented (see MovieFinaliser.h): a fragment is cut about every
// second and handed to the kernel at once, so a killed process loses at most that second; the
// file is synced to the disk on a thread of its own. At the end the fragments become a regular
// movie, its index written in place or, when cheap, before the media.
//
// Each stream's newest packet is held back until the next one arrives, so that its duration
// is known; at the end the held packet lasts until the session end, or is dropped when it
// starts at or after it. That is how the last picture is shown until the stop.
class Muxer {
public:
    // The file at `url` is created by writeHeader(): until then nothing is on disk.
    Muxer(const std::filesystem::path& url, FileType type);

    bool canHold(AVCodecID codec) const;
    // Before writeHeader(): a stream with the encoder's parameters. Returns its index.
    // `title` (may be empty) names the track for players and editors.
    int addStream(const AVCodecContext& encoder, uint32_t codecTag, const std::string& title = {});
    // Creates the file and writes its header; throws a readable PlatformError when it cannot.
    void writeHeader(bool indexFirst);

    // The packet's times are in `encoderTimeBase`; its media came in to be encoded at `since`.
    // Throws on a write error.
    void write(int stream, PacketPtr packet, AVRational encoderTimeBase,
               std::chrono::steady_clock::time_point since);
    // The recording has gone on, unchanged, `sessionTime` past its start: noted in the file for
    // a repair, and the fragment in memory is cut once it is about a second old, so a still
    // screen's last pictures reach the disk without new ones behind them.
    void reach(const MediaTime& sessionTime);
    // Writes the held packets cut at the session's end (`sessionLength` after its start), then
    // the trailer, and closes. Throws the first error, after closing all the same. After a
    // failed write (`writeFailed`, or one here) the sound is cut to the last picture on disk.
    void finish(const std::optional<MediaTime>& sessionLength, bool writeFailed = false);
    // Closes and deletes the file, if it was created.
    void abandon();

    const std::filesystem::path& url() const { return url_; }
    // Where the file is now (it may have been moved while recording); empty once deleted. Once
    // finished, where the finished file was put.
    std::optional<std::filesystem::path> currentPath() const;
    // After finish(): the file plays what was written, finished or as whole fragments that a
    // repair completes.
    bool keptWrittenMedia() const;

private:
    struct Track {
        AVStream* stream = nullptr;
        AVRational encoderTimeBase{1, 1};
        PacketPtr held;
        std::chrono::steady_clock::time_point heldSince;
        double newest = 0;  // seconds: the newest packet time written
        double cutAt = 0;   // seconds: `newest` at the last cut
    };

    void writeNow(Track& track, PacketPtr packet, std::chrono::steady_clock::time_point since);
    // Cuts a fragment when the media since the last cut is long or large enough in any track
    // (a track that lags behind the others, sound behind pictures that came in a burst, reaches
    // the file within about a second of its own media too), or its oldest media came in long
    // enough ago.
    void cutFragmentIfDue(const AVPacket& written, Track& track, std::chrono::steady_clock::time_point since);
    void cutFragment(double at);
    void finalise();

    std::filesystem::path url_;
    FileType type_;
    mutable std::mutex mutex_;
    // Set once, by writeHeader(), under both locks.
    std::unique_ptr<RecordingFile> file_;
    IoContextPtr io_;  // FFmpeg's I/O on file_
    OutputFormatPtr context_;
    std::vector<Track> tracks_;
    bool headerWritten_ = false;
    bool indexFirst_ = false;
    bool closed_ = false;
    bool firstCutDone_ = false;
    std::atomic<bool> fragmentWritten_{false};  // a whole fragment reached the file
    mutable std::mutex finishedAtMutex_;
    std::optional<std::filesystem::path> finishedAt_;  // where the finished file was put
    double fragmentStart_ = 0;       // seconds: the newest packet time at the last cut
    int64_t fragmentBytes_ = 0;      // media written since the last cut
    std::chrono::steady_clock::time_point fragmentSince_;  // when its oldest media came in
};

}  // namespace tarvo::ffmpeg
