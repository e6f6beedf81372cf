#pragma once

#include "encoding/Quality.h"
#include "platform/PixelBuffer.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Reading back what a recording holds, for every test and benchmark: through the product's own
// reader (pictures, sound, lengths), and through independent tools (ffprobe, ffmpeg) and the
// file's boxes, as a player meets it.
namespace tarvo::test {

// --- Through the product's reader ------------------------------------------------------------

// What a written movie holds. Reading failures are reported as test failures.
struct MovieFacts {
    double durationSeconds = 0;
    int width = 0;
    int height = 0;
    std::size_t videoTracks = 0;
    std::size_t audioTracks = 0;
    int64_t videoFrames = 0;
    std::shared_ptr<const PixelBuffer> lastPicture;
    // Of the first sound track: its frames, its largest absolute sample, and the time of its first
    // sample above half a test tone's peak (-1: none).
    int64_t audioFrames = 0;
    float loudestAudio = 0;
    double firstLoudSeconds = -1;
};
MovieFacts readMovie(const std::filesystem::path& file);
// Only what the index says (length, picture size, tracks): nothing is decoded. Throws the
// platform's error for a file that cannot be opened.
MovieFacts readIndex(const std::filesystem::path& file);

// The functions below throw std::runtime_error for a file that cannot be read.

// Decodes the first video track and shows each picture with its presentation time in seconds,
// one at a time (a full-screen recording does not fit in memory whole).
void forEachPicture(const std::filesystem::path& file,
                    const std::function<void(double seconds, const PixelBuffer& picture)>& visit);

// The left channel of an audio track (the first by default), and the time of its first sample.
struct Sound {
    double startSeconds = 0;
    int rate = 48000;
    std::vector<float> left;
    double timeOf(std::size_t sample) const { return startSeconds + static_cast<double>(sample) / rate; }
};
Sound readSound(const std::filesystem::path& file, std::size_t track = 0);

// --- Through ffprobe and ffmpeg, independent readers -------------------------------------------

// A track as ffprobe lists it: each packet's presentation time and duration in the track's time
// base, in file order.
struct ProbedPackets {
    struct Packet {
        int64_t pts = 0;
        int64_t duration = 0;
    };
    int64_t timeBaseNum = 0;
    int64_t timeBaseDen = 1;
    std::vector<Packet> packets;
    double containerSeconds = 0;  // the file's own duration
    double trackSeconds = 0;      // the track's own duration
    // Entries of the track's time-to-sample table ('stts'), read from the file: one when every
    // picture lasts as long as every other.
    int64_t timeToSampleEntries = -1;

    double seconds(int64_t ticks) const
    {
        return static_cast<double>(ticks) * static_cast<double>(timeBaseNum) / static_cast<double>(timeBaseDen);
    }
    // Where the track's presentation ends: its packets' latest end, or the track's own duration
    // where ffprobe names no packet durations (pictures in fragments).
    double endSeconds() const
    {
        int64_t end = 0;
        for (const Packet& packet : packets)
            end = packet.pts + packet.duration > end ? packet.pts + packet.duration : end;
        return packets.empty() ? trackSeconds : seconds(end);
    }
};

// Empty when ffprobe cannot read the file.
ProbedPackets probeVideoPackets(const std::filesystem::path& file);
// The same of a sound track, the first by default (its time-to-sample entries are not read).
ProbedPackets probeSoundPackets(const std::filesystem::path& file, int track = 0);
// The handler name of each sound track, what editors show as its name, in file order.
std::vector<std::string> soundTrackNames(const std::filesystem::path& file);

// Each stream's own duration in seconds, in stream order.
std::vector<double> streamSeconds(const std::filesystem::path& file);

// Each packet of every stream as ffprobe lists it, in file order (by byte position).
struct FilePacket {
    int stream = 0;
    double start = 0;  // presentation, in seconds
    double end = 0;
    uint64_t pos = 0;
    uint64_t size = 0;
    uint64_t bytesEnd() const { return pos + size; }
};
std::vector<FilePacket> filePackets(const std::filesystem::path& file);

// Whether ffmpeg decodes every picture and sound of the file without a complaint.
bool decodesCleanly(const std::filesystem::path& file);
// The same as a test expectation, each picture kept at its own time (see the source).
void expectPlays(const std::filesystem::path& file);

// The length ffprobe reads; 0 when it cannot.
double durationOf(const std::filesystem::path& file);

// --- The file's boxes --------------------------------------------------------------------------

// The file's top-level boxes by type, in order.
std::vector<std::string> topLevelBoxes(const std::filesystem::path& file);

// The layout after a normal stop: one regular index, no fragment left, index first for MP4
// unless it had to go after the media.
void expectRegular(const std::filesystem::path& file, Quality quality, bool indexFirstPossible = true);

// Still in the crash-safe form a killed recorder leaves: fragments, no regular index yet.
bool isFragmented(const std::filesystem::path& file);

}  // namespace tarvo::test
