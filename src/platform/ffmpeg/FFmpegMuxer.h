#pragma once

#include "platform/AssetWriter.h"
#include "platform/MediaTime.h"
#include "platform/ffmpeg/FFmpegHandles.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

namespace tarvo::ffmpeg {

// A media time as a count of ticks of `timeBase`, rounded to the nearest tick.
int64_t ticks(const MediaTime& time, AVRational timeBase);

// The output file: its streams, the header, the interleaved packets and the trailer. Every
// track's encoder thread writes through it, under one lock.
//
// Each stream's newest packet is held back until the next one arrives, so that its duration
// is known; at the end the held packet lasts until the session end, or is dropped when it
// starts at or after it. That is how the last picture is shown until the stop.
class Muxer {
public:
    // Opens the file for writing; throws a readable PlatformError when it cannot.
    Muxer(const std::filesystem::path& url, FileType type);

    bool canHold(AVCodecID codec) const;
    // Before writeHeader(): a stream with the encoder's parameters. Returns its index.
    int addStream(const AVCodecContext& encoder, uint32_t codecTag);
    void writeHeader(bool indexFirst);

    // The packet's times are in `encoderTimeBase`. Throws on a write error.
    void write(int stream, PacketPtr packet, AVRational encoderTimeBase);
    // Writes the held packets cut at the session's end (`sessionLength` after its start), then
    // the trailer, and closes. Throws the first error, after closing all the same.
    void finish(const std::optional<MediaTime>& sessionLength);
    // Closes and deletes the file.
    void abandon();

    const std::filesystem::path& url() const { return url_; }

private:
    struct Track {
        AVStream* stream = nullptr;
        AVRational encoderTimeBase{1, 1};
        PacketPtr held;
    };

    void writeNow(Track& track, PacketPtr packet);

    std::filesystem::path url_;
    std::mutex mutex_;
    OutputFormatPtr context_;
    std::vector<Track> tracks_;
    bool headerWritten_ = false;
    bool closed_ = false;
};

}  // namespace tarvo::ffmpeg
