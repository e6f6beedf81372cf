#pragma once

#include "platform/MediaTime.h"
#include "platform/SampleBuffer.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace tarvo {

enum class MediaType { video, audio };
enum class FileType { mpeg4, quickTimeMovie };
enum class VideoCodec { hevc, h264, proRes422 };
enum class H264Profile { highAutoLevel };

// BT.709 primaries, transfer function and matrix (limited range): the only colour
// description the system writes.
struct ColorProperties {
    enum class Primaries { itu709 } primaries = Primaries::itu709;
    enum class TransferFunction { itu709 } transferFunction = TransferFunction::itu709;
    enum class YCbCrMatrix { itu709 } yCbCrMatrix = YCbCrMatrix::itu709;
    friend bool operator==(const ColorProperties&, const ColorProperties&) = default;
};

struct CompressionProperties {
    int64_t averageBitRate = 0;          // bits per second
    int expectedSourceFrameRate = 0;     // frames per second
    int maxKeyFrameInterval = 0;         // frames
    bool allowFrameReordering = true;
    std::optional<H264Profile> profileLevel;
    friend bool operator==(const CompressionProperties&, const CompressionProperties&) = default;
};

struct VideoSettings {
    VideoCodec codec = VideoCodec::h264;
    int width = 0;
    int height = 0;
    ColorProperties colorProperties;
    std::optional<CompressionProperties> compression;
    // Frames per second of a constant-rate track: one picture every 1/rate from the first,
    // the previous one repeated where none arrived (an unchanged screen, a dropped frame).
    // Only for intra-only codecs, whose pictures can be repeated without encoding them again.
    // Absent: each picture keeps its capture time and lasts until the next.
    std::optional<int> constantFrameRate;
    friend bool operator==(const VideoSettings&, const VideoSettings&) = default;
};

struct AudioSettings {
    static constexpr uint32_t kMPEG4AAC = 0x61616320;  // 'aac '
    uint32_t formatID = kMPEG4AAC;
    int sampleRate = 48000;
    int numberOfChannels = 2;
    int64_t encoderBitRate = 256000;
    friend bool operator==(const AudioSettings&, const AudioSettings&) = default;
};

using OutputSettings = std::variant<VideoSettings, AudioSettings>;

// Capture clocks jitter by a few milliseconds. A sound run that starts within this of where the
// track's last run ended follows it directly; only a larger jump is a gap (silence) or an
// overlap (cut). Whatever else places runs of sound must treat them the same way.
inline constexpr MediaTime kSoundJitterTolerance = MediaTime::make(1, 100);

// One track of a movie being written. Fed in real time: it takes samples while its queue in
// front of the encoder has room, and says so through isReadyForMoreMediaData().
class AssetWriterInput {
public:
    virtual ~AssetWriterInput() = default;
    virtual MediaType mediaType() const = 0;
    virtual void setExpectsMediaDataInRealTime(bool realTime) = 0;
    // The track's name in the file, for players and editors; before the writer starts.
    virtual void setTitle(const std::string& title) { (void)title; }
    virtual bool isReadyForMoreMediaData() const = 0;
    // False when the sample could not be taken; the writer's error() may say why.
    virtual bool append(const SampleBuffer::Ptr& sample) = 0;
    virtual void markAsFinished() = 0;
    // How many later samples one needs behind it before it is in the file (an encoder's
    // look-ahead and reordering, a muxer waiting for the next time stamp): the most seen so far.
    virtual int samplesHeldBack() const { return 0; }
    // Samples taken but let go of before they were encoded (pictures behind a slow encoder, to
    // keep those in the file evenly spaced). Final once the input is marked as finished.
    virtual int64_t samplesLetGo() const { return 0; }
};

// The movie-file writer: one output file, its tracks, its session timeline.
class AssetWriter {
public:
    enum class Status { unknown, writing, completed, failed, cancelled };

    virtual ~AssetWriter() = default;

    virtual bool canApply(const OutputSettings& settings, MediaType type) = 0;
    // Throws when the settings cannot be used for the media type.
    virtual std::shared_ptr<AssetWriterInput> makeInput(MediaType type, const OutputSettings& settings) = 0;
    virtual bool canAdd(const AssetWriterInput& input) const = 0;
    virtual void add(std::shared_ptr<AssetWriterInput> input) = 0;

    // The index comes before the media data, so players can start before the whole file is read.
    virtual void setShouldOptimizeForNetworkUse(bool optimize) = 0;
    virtual bool startWriting() = 0;

    virtual void startSession(const MediaTime& sourceTime) = 0;
    // The file ends here: the last picture before it lasts until it, nothing after it is kept.
    virtual void endSession(const MediaTime& sourceTime) = 0;
    // The recording has gone on, with nothing new to write, until `sourceTime`. A writer whose
    // file survives a crash notes it there, so that the repaired file keeps a still screen's
    // length.
    virtual void markSessionReached(const MediaTime& sourceTime) { (void)sourceTime; }

    // Drains and flushes every track and closes the file, then calls `completion` once, on a
    // thread of the writer's own.
    virtual void finishWriting(std::function<void()> completion) = 0;
    virtual void cancelWriting() = 0;

    virtual Status status() const = 0;
    virtual std::exception_ptr error() const = 0;

    // Where the file is now: it may have been moved or renamed while it was written. Empty once
    // it was deleted. From any thread.
    virtual std::optional<std::filesystem::path> location() const = 0;
    // After a failed finishWriting(): the file still plays what was written before the failure
    // (finished, or left in a form that a repair completes).
    virtual bool keptWrittenMedia() const = 0;
};

// Creates the platform writer for a file; throws the platform's error when it cannot.
using AssetWriterFactory =
    std::function<std::unique_ptr<AssetWriter>(const std::filesystem::path& url, FileType type)>;

}  // namespace tarvo
