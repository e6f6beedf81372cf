#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tarvo::test {

// A track of a movie as ffprobe, an independent reader, lists it: each packet's
// presentation time and duration in the track's time base, in file order.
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

// Whether ffmpeg decodes every picture and sound of the file without a complaint.
bool decodesCleanly(const std::filesystem::path& file);

}  // namespace tarvo::test
