/*
 * Describes a movie's tracks as ffprobe and ffmpeg see them. Each query is a shell command whose
 * path goes through quoted and whose text comes back from outputOf; probePackets joins four such
 * queries into one ProbedPackets. For video the count of 'stts' entries is added from the file's
 * own bytes. Nothing here throws on purpose or records a test failure: a file that cannot be read
 * shows as empty or default results, or as false from decodesCleanly.
 */
#include "support/ProbedPackets.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace tarvo::test {

namespace {

std::string quoted(const std::filesystem::path& file)
{
    std::string out = "'";
    // A quote cannot be escaped inside single quotes, so it is written as end, escaped quote,
    // start.
    for (const char c : file.string())
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Standard output of a shell command; empty when it fails.
std::string outputOf(const std::string& command, int* status = nullptr)
{
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[4096];
    // Reads to the end before pclose, so the command is not cut off while it still has output to
    // write.
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
    const int result = ::pclose(pipe);
    if (status)
        *status = result;
    return out;
}

uint32_t bigEndian32(const std::string& bytes, std::size_t at)
{
    uint32_t value = 0;
    // Earlier bytes move up by 8 bits each round, so the first ends as the highest: 00 01 00 00
    // gives 65536.
    for (std::size_t i = 0; i < 4; ++i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// The high half is widened before the shift; moving a 32-bit value by 32 bits would be undefined.
uint64_t bigEndian64(const std::string& bytes, std::size_t at)
{
    return (uint64_t{bigEndian32(bytes, at)} << 32) | bigEndian32(bytes, at + 4);
}

// The entry count of the first 'stts' box in the index ('moov'): the video track's, which the
// writer adds first. Top-level boxes are walked, so no picture data can pass for the index.
int64_t firstTimeToSampleEntries(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    // The whole file is held in memory, so cost grows with the recording's length.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t offset = 0;
    while (offset + 16 <= bytes.size()) {
        uint64_t size = bigEndian32(bytes, offset);
        if (size == 1)
            size = bigEndian64(bytes, offset + 8);
        else if (size == 0)
            size = bytes.size() - offset;
        if (size < 8 || size > bytes.size() - offset)
            return -1;
        if (bytes.compare(offset + 4, 4, "moov") == 0) {
            // The first match is taken, so the result is the video track's only while that track
            // comes first in the index.
            const std::size_t at = bytes.find("stts", offset);
            // type, then version and flags, then the entry count.
            if (at == std::string::npos || at + 12 > offset + size)
                return -1;
            return bigEndian32(bytes, at + 8);
        }
        offset += size;
    }
    return -1;
}

ProbedPackets probePackets(const std::filesystem::path& file, const std::string& stream)
{
    ProbedPackets probed;
    const std::string probe = "ffprobe -v error -select_streams " + stream + " ";
    std::istringstream timeBase(outputOf(probe + "-show_entries stream=time_base -of csv=p=0 " + quoted(file)));
    char slash = 0;
    // Returning early skips the other three queries. The default denominator of 1 keeps
    // ProbedPackets::seconds from dividing by zero.
    if (!(timeBase >> probed.timeBaseNum >> slash >> probed.timeBaseDen) || slash != '/')
        return {};
    std::istringstream packets(outputOf(probe + "-show_entries packet=pts,duration -of csv=p=0 " + quoted(file)));
    for (std::string line; std::getline(packets, line);) {
        ProbedPackets::Packet packet;
        char comma = 0;
        std::istringstream fields(line);
        if (!(fields >> packet.pts >> comma))
            continue;
        // A killed recording's newest fragment may leave a picture's duration unknown ("N/A").
        if (!(fields >> packet.duration))
            packet.duration = 0;
        probed.packets.push_back(packet);
    }
    std::istringstream(outputOf("ffprobe -v error -show_entries format=duration -of csv=p=0 " + quoted(file)))
        >> probed.containerSeconds;
    std::istringstream(outputOf(probe + "-show_entries stream=duration -of csv=p=0 " + quoted(file)))
        >> probed.trackSeconds;
    return probed;
}

}  // namespace

ProbedPackets probeVideoPackets(const std::filesystem::path& file)
{
    ProbedPackets probed = probePackets(file, "v:0");
    probed.timeToSampleEntries = firstTimeToSampleEntries(file);
    return probed;
}

// `track` counts sound tracks alone, from 0: 1 becomes "a:1", the second one, wherever it stands
// among all streams.
ProbedPackets probeSoundPackets(const std::filesystem::path& file, int track)
{
    return probePackets(file, "a:" + std::to_string(track));
}

// The exit status is not looked at, so a failed run and a file without sound can both give an
// empty list.
std::vector<std::string> soundTrackNames(const std::filesystem::path& file)
{
    std::vector<std::string> names;
    std::istringstream lines(outputOf("ffprobe -v error -select_streams a -show_entries stream_tags=handler_name "
                                      "-of csv=p=0 " + quoted(file)));
    for (std::string line; std::getline(lines, line);)
        names.push_back(line);
    return names;
}

bool decodesCleanly(const std::filesystem::path& file)
{
    // Stays -1 if the command cannot be started, so the empty text of that case is not mistaken
    // for a good decode.
    int status = -1;
    const std::string complaints = outputOf("ffmpeg -nostdin -v error -i " + quoted(file) + " -f null - 2>&1", &status);
    return status == 0 && complaints.empty();
}

}  // namespace tarvo::test
