/*
 * Checks a written movie from three sides: decoded through the platform's asset reader, described
 * by ffprobe and ffmpeg, and walked box by box in its raw bytes. The tool-based functions build a
 * shell command with quoted, run it through outputOf and parse the text that comes back. The box
 * functions share topLevelBoxes, except the 'stts' lookup, which loads the file and walks it by
 * itself. Failure is reported in different ways: some functions record a gtest failure and go on,
 * some throw, and others return an empty or default result, so a caller must know which kind it
 * uses.
 */
#include "support/MovieFile.h"

#include "platform/AssetReader.h"
#include "platform/Error.h"
#include "platform/ffmpeg/FFmpegServices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace tarvo::test {

namespace {

// Half the peak of the tests' sound.
constexpr float kLoud = 0.125f;

[[noreturn]] void unreadable(const fs::path& file, const std::string& why)
{
    throw std::runtime_error(file.string() + ": " + why);
}

// Every sample of `track` in `format`, to `take`; a failed read is a test failure.
template <typename Take>
void readAll(const std::shared_ptr<Asset>& asset, const AssetTrack& track, AssetReader::OutputFormat format, Take&& take)
{
    auto reader = ffmpeg::makeAssetReader(asset);
    reader->addTrackOutput(track, format);
    EXPECT_TRUE(reader->startReading()) << describe(reader->error());
    while (auto sample = reader->copyNextSampleBuffer())
        take(*sample);
    EXPECT_EQ(reader->status(), AssetReader::Status::completed) << describe(reader->error());
}

// Wraps a path in single quotes for the shell, inside which only a quote itself is special. Each
// one closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quoted(const fs::path& file)
{
    std::string out = "'";
    for (const char c : file.string())
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Standard output of a shell command; empty when it fails.
std::string outputOf(const std::string& command, int* status = nullptr)
{
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    // `status` is left untouched here, which is why callers start it at -1: a command that never
    // ran then counts as failed.
    if (!pipe)
        return out;
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
    // This is the wait status from pclose, not a bare exit code; 0 means the command ended
    // normally with code 0. Text written before a failure is still returned, so a caller that must
    // know passes `status`.
    const int result = ::pclose(pipe);
    if (status)
        *status = result;
    return out;
}

// The caller makes sure that four bytes follow `at`. The cast matters where char is signed: a byte
// of 0x80 or more would otherwise widen to a negative number and set the higher bits. Bytes 00 00
// 01 02 give 258.
uint32_t bigEndian32(const std::string& bytes, std::size_t at)
{
    uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

uint64_t bigEndian64(const std::string& bytes, std::size_t at)
{
    return (uint64_t{bigEndian32(bytes, at)} << 32) | bigEndian32(bytes, at + 4);
}

// The entry count of the first 'stts' box in the index ('moov'): the video track's, which the
// writer adds first. Top-level boxes are walked, so no picture data can pass for the index.
int64_t firstTimeToSampleEntries(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t offset = 0;
    // Sixteen bytes cover the short header and the 64-bit size that may follow it, so both reads
    // below stay in range.
    while (offset + 16 <= bytes.size()) {
        uint64_t size = bigEndian32(bytes, offset);
        // In this format a size of 1 says that the real size is the 64-bit number after the type,
        // and 0 says that the box runs to the end of the file.
        if (size == 1)
            size = bigEndian64(bytes, offset + 8);
        else if (size == 0)
            size = bytes.size() - offset;
        // A box is at least as long as its own 8-byte header, which also guarantees that the walk
        // moves forward. Comparing with the bytes left, instead of adding to `offset`, keeps a
        // huge size from wrapping around.
        if (size < 8 || size > bytes.size() - offset)
            return -1;
        if (bytes.compare(offset + 4, 4, "moov") == 0) {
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

// Runs ffprobe four times for one stream, named as ffprobe does, such as "v:0". The time base
// comes first because ticks mean nothing without it: "1/90000" is read as 1, a slash and 90000,
// and if that fails the result is all defaults.
ProbedPackets probePackets(const fs::path& file, const std::string& stream)
{
    ProbedPackets probed;
    const std::string probe = "ffprobe -v error -select_streams " + stream + " ";
    std::istringstream timeBase(outputOf(probe + "-show_entries stream=time_base -of csv=p=0 " + quoted(file)));
    char slash = 0;
    if (!(timeBase >> probed.timeBaseNum >> slash >> probed.timeBaseDen) || slash != '/')
        return {};
    std::istringstream packets(outputOf(probe + "-show_entries packet=pts,duration -of csv=p=0 " + quoted(file)));
    for (std::string line; std::getline(packets, line);) {
        ProbedPackets::Packet packet;
        char comma = 0;
        std::istringstream fields(line);
        // A line without a leading number and a comma is no usable packet and is dropped.
        // "3000,1500" gives pts 3000 and duration 1500; "3000,N/A" keeps the packet with duration
        // 0.
        if (!(fields >> packet.pts >> comma))
            continue;
        // A killed recording's newest fragment may leave a picture's duration unknown ("N/A").
        if (!(fields >> packet.duration))
            packet.duration = 0;
        probed.packets.push_back(packet);
    }
    // If ffprobe prints no number, the field stays 0; the same goes for the track's duration
    // below.
    std::istringstream(outputOf("ffprobe -v error -show_entries format=duration -of csv=p=0 " + quoted(file)))
        >> probed.containerSeconds;
    std::istringstream(outputOf(probe + "-show_entries stream=duration -of csv=p=0 " + quoted(file)))
        >> probed.trackSeconds;
    return probed;
}

bool has(const std::vector<std::string>& boxes, const std::string& type)
{
    return std::find(boxes.begin(), boxes.end(), type) != boxes.end();
}


// Needs only the opened asset. Frame counts and loudness keep their defaults for readMovie to fill
// in, and width and height stay 0 without a video track.
MovieFacts indexFacts(const Asset& asset)
{
    MovieFacts facts;
    facts.durationSeconds = asset.duration().seconds();
    const auto video = asset.videoTracks();
    facts.videoTracks = video.size();
    facts.audioTracks = asset.audioTracks().size();
    if (!video.empty()) {
        facts.width = static_cast<int>(video.front().naturalWidth);
        facts.height = static_cast<int>(video.front().naturalHeight);
    }
    return facts;
}

}  // namespace

MovieFacts readIndex(const fs::path& file) { return indexFacts(*ffmpeg::openAsset(file)); }

MovieFacts readMovie(const fs::path& file)
{
    const auto asset = ffmpeg::openAsset(file);
    MovieFacts facts = indexFacts(*asset);
    const auto video = asset->videoTracks();
    const auto audio = asset->audioTracks();
    if (!video.empty()) {
        readAll(asset, video.front(), AssetReader::OutputFormat::bgra32, [&](const SampleBuffer& sample) {
            ++facts.videoFrames;
            // Each picture replaces the one before, so `facts` holds on to one picture, not the
            // whole movie.
            facts.lastPicture = sample.imageBuffer();
        });
    }
    if (!audio.empty()) {
        readAll(asset, audio.front(), AssetReader::OutputFormat::linearPCM, [&](const SampleBuffer& sample) {
            const auto& block = sample.audioBlock();
            if (!block)
                return;
            std::vector<float> pcm(block->bytes.size() / sizeof(float));
            std::memcpy(pcm.data(), block->bytes.data(), pcm.size() * sizeof(float));
            // At least 1, because it is a divisor below.
            const auto channels = std::max<uint32_t>(1, block->description.channelsPerFrame);
            for (std::size_t i = 0; i < pcm.size(); ++i) {
                facts.loudestAudio = std::max(facts.loudestAudio, std::fabs(pcm[i]));
                // `audioFrames` still counts only the blocks before this one, so it must be raised
                // after the loop. Dividing by the channels turns a sample index into a frame: in
                // stereo at 48000 Hz, after 48000 frames, index 4801 is frame 2400, so the time is
                // 50400 / 48000 = 1.05 s. Time is counted from the first decoded frame, not taken
                // from presentation times.
                if (facts.firstLoudSeconds < 0 && std::fabs(pcm[i]) > kLoud)
                    facts.firstLoudSeconds = static_cast<double>(facts.audioFrames + static_cast<int64_t>(i / channels))
                        / block->description.sampleRate;
            }
            facts.audioFrames += block->frameCount();
        });
    }
    return facts;
}

// Unlike readAll this throws, so a caller never takes a broken read for a short movie. The sample
// is released after each call, so a visitor should copy what it wants to keep from the picture.
void forEachPicture(const fs::path& file, const std::function<void(double seconds, const PixelBuffer& picture)>& visit)
{
    const auto asset = ffmpeg::openAsset(file);
    const auto tracks = asset->videoTracks();
    if (tracks.empty())
        unreadable(file, "no video track");
    auto reader = ffmpeg::makeAssetReader(asset);
    reader->addTrackOutput(tracks.front(), AssetReader::OutputFormat::bgra32);
    if (!reader->startReading())
        unreadable(file, describe(reader->error()));
    while (auto sample = reader->copyNextSampleBuffer())
        visit(sample->presentationTime().seconds(), *sample->imageBuffer());
    if (reader->status() != AssetReader::Status::completed)
        unreadable(file, describe(reader->error()));
}

Sound readSound(const fs::path& file, std::size_t track)
{
    Sound sound;
    const auto asset = ffmpeg::openAsset(file);
    const auto tracks = asset->audioTracks();
    if (tracks.size() <= track)
        unreadable(file, "no audio track " + std::to_string(track));
    auto reader = ffmpeg::makeAssetReader(asset);
    reader->addTrackOutput(tracks[track], AssetReader::OutputFormat::linearPCM);
    if (!reader->startReading())
        unreadable(file, describe(reader->error()));
    bool first = true;
    while (auto sample = reader->copyNextSampleBuffer()) {
        const auto& block = sample->audioBlock();
        if (!block)
            continue;
        // Start and rate come from the first sample that carries audio. Later blocks are appended
        // end to end without a look at their times, so Sound::timeOf is exact only for a track
        // without gaps.
        if (first) {
            sound.startSeconds = sample->presentationTime().seconds();
            sound.rate = static_cast<int>(block->description.sampleRate);
            first = false;
        }
        const std::size_t stride = block->description.bytesPerFrame;
        for (std::size_t at = 0; at + sizeof(float) <= block->bytes.size(); at += stride) {
            float value = 0;
            // Copied byte by byte, as the block's bytes need not be aligned for a float.
            std::memcpy(&value, &block->bytes[at], sizeof value);
            sound.left.push_back(value);
        }
    }
    if (reader->status() != AssetReader::Status::completed)
        unreadable(file, describe(reader->error()));
    return sound;
}

ProbedPackets probeVideoPackets(const fs::path& file)
{
    ProbedPackets probed = probePackets(file, "v:0");
    // Read from the file itself, so it is filled in even when ffprobe returned nothing.
    probed.timeToSampleEntries = firstTimeToSampleEntries(file);
    return probed;
}

ProbedPackets probeSoundPackets(const fs::path& file, int track)
{
    return probePackets(file, "a:" + std::to_string(track));
}

std::vector<std::string> soundTrackNames(const fs::path& file)
{
    std::vector<std::string> names;
    std::istringstream lines(outputOf("ffprobe -v error -select_streams a -show_entries stream_tags=handler_name "
                                      "-of csv=p=0 " + quoted(file)));
    // One name per output line; a blank line is kept as an empty name.
    for (std::string line; std::getline(lines, line);)
        names.push_back(line);
    return names;
}

std::vector<double> streamSeconds(const fs::path& file)
{
    int status = -1;
    std::istringstream lines(outputOf("ffprobe -v error -show_entries stream=duration -of csv=p=0 " + quoted(file), &status));
    EXPECT_EQ(status, 0) << "ffprobe of " << file;
    std::vector<double> seconds;
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            seconds.push_back(std::stod(line));
    // std::stod throws on text that is not a number, so every stream needs a duration that ffprobe
    // can name.
    return seconds;
}

// Each line is a row of key=value parts split at '|'. With pts_time=1.5, duration_time=0.5, pos=48
// and size=1200 the packet runs from 1.5 to 2.0 s and its bytes end at 1248.
std::vector<FilePacket> filePackets(const fs::path& file)
{
    int status = -1;
    std::istringstream lines(outputOf("ffprobe -v error -show_entries packet=stream_index,pts_time,duration_time,size,pos "
                                      "-of compact=p=0 " + quoted(file), &status));
    EXPECT_EQ(status, 0) << "ffprobe of " << file;
    std::vector<FilePacket> packets;
    for (std::string line; std::getline(lines, line);) {
        std::map<std::string, std::string> fields;
        std::istringstream parts(line);
        for (std::string part; std::getline(parts, part, '|');)
            if (const auto eq = part.find('='); eq != std::string::npos)
                fields[part.substr(0, eq)] = part.substr(eq + 1);
        if (!fields.count("stream_index") || !fields.count("pos"))
            continue;  // a packet's side data
        const double start = std::stod(fields["pts_time"]);
        packets.push_back(FilePacket{std::stoi(fields["stream_index"]), start,
                                     start + std::stod(fields["duration_time"]), std::stoull(fields["pos"]),
                                     std::stoull(fields["size"])});
    }
    // Sorted here so that packets of different streams stand in the order of their bytes, whatever
    // order ffprobe lists them in.
    std::sort(packets.begin(), packets.end(), [](const FilePacket& a, const FilePacket& b) { return a.pos < b.pos; });
    return packets;
}

bool decodesCleanly(const fs::path& file)
{
    int status = -1;
    // With -v error ffmpeg prints only errors, and 2>&1 brings them into the captured output, so
    // empty text means no complaint. The null output decodes everything and writes no file.
    const std::string complaints = outputOf("ffmpeg -nostdin -v error -i " + quoted(file) + " -f null - 2>&1", &status);
    return status == 0 && complaints.empty();
}

void expectPlays(const fs::path& file)
{
    // Pictures keep their own times, in the file's own units: converted to a constant rate, a
    // variable-rate file's close pictures would round onto one time and the null output would
    // complain about times the file does not have.
    int status = -1;
    const std::string complaints = outputOf("ffmpeg -nostdin -v error -i " + quoted(file)
                                                + " -fps_mode passthrough -enc_time_base -1 -f null - 2>&1",
                                            &status);
    EXPECT_EQ(status, 0) << complaints;
    EXPECT_EQ(complaints, "") << "decoding " << file;
}

double durationOf(const fs::path& file)
{
    int status = -1;
    const std::string probed = outputOf(
        "ffprobe -v error -show_entries format=duration -of default=noprint_wrappers=1:nokey=1 " + quoted(file), &status);
    EXPECT_EQ(status, 0) << "ffprobe of " << file;
    try {
        // The options leave a bare number such as 12.500000. Empty or other text makes std::stod
        // throw, which becomes 0.
        return std::stod(probed);
    } catch (const std::exception&) {
        return 0;
    }
}

// Seeks from header to header instead of loading the file, so long recordings stay cheap. A box
// cut off by the end of the file ends the walk and is not listed; those before it are.
std::vector<std::string> topLevelBoxes(const fs::path& file)
{
    std::vector<std::string> types;
    std::ifstream in(file, std::ios::binary);
    const auto size = fs::file_size(file);
    uint64_t at = 0;
    while (at + 8 <= size) {
        in.seekg(std::streamoff(at));
        // Zeroed because the read can come up short when fewer than 16 bytes are left. Only the
        // last box can be in that place.
        unsigned char head[16] = {};
        in.read(reinterpret_cast<char*>(head), 16);
        uint64_t boxSize = uint64_t(head[0]) << 24 | uint64_t(head[1]) << 16 | uint64_t(head[2]) << 8 | head[3];
        if (boxSize == 1) {
            boxSize = 0;
            for (int i = 8; i < 16; ++i)
                boxSize = boxSize << 8 | head[i];
        }
        if (boxSize < 8 || at + boxSize > size)
            break;
        types.emplace_back(reinterpret_cast<char*>(head + 4), 4);
        at += boxSize;
    }
    return types;
}

void expectRegular(const fs::path& file, Quality quality, bool indexFirstPossible)
{
    const auto boxes = topLevelBoxes(file);
    EXPECT_FALSE(has(boxes, "moof")) << "fragment headers left in " << file;
    // ASSERT leaves this function, as the positions below mean nothing without exactly one index.
    // The calling test goes on.
    ASSERT_EQ(std::count(boxes.begin(), boxes.end(), "moov"), 1);
    const auto moov = std::find(boxes.begin(), boxes.end(), "moov") - boxes.begin();
    // Places in the list, not byte offsets: for ftyp, moov, mdat they are 1 and 2.
    const auto mdat = std::find(boxes.begin(), boxes.end(), "mdat") - boxes.begin();
    if (quality.optimizesForNetworkUse() && indexFirstPossible) {
        EXPECT_LT(moov, mdat) << "index first for network playback";
    }
}

// One complete 'moof' at the top level is enough, so a file whose last box was cut off is still
// recognised.
bool isFragmented(const fs::path& file) { return has(topLevelBoxes(file), "moof"); }

}  // namespace tarvo::test
