#pragma once

#include "platform/MediaTime.h"
#include "platform/PixelBuffer.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tarvo {

// What a captured frame says about itself. Only `complete` frames carry a new picture.
enum class FrameStatus : int64_t {
    complete = 0,
    idle = 1,
    blank = 2,
    suspended = 3,
    started = 4,
    stopped = 5,
};

// Key of the frame status in a sample's first attachment dictionary; its value is an integer.
inline constexpr const char* kFrameStatusKey = "status";

// Key of the number of pictures the capture could not take since the frame before, although
// the screen had changed (no free buffer while the pipeline was busy, or the capture fell
// behind its pace); an integer, absent when none. Frames the file lacks are counted as dropped.
inline constexpr const char* kSkippedFramesKey = "skippedFrames";

using AttachmentValue = std::variant<int64_t, double, std::string>;
using Attachments = std::map<std::string, AttachmentValue>;

// Layout of PCM audio, in the fields the media pipeline describes audio with.
struct AudioStreamDescription {
    enum FormatFlags : uint32_t {
        isFloat = 1u << 0,
        isBigEndian = 1u << 1,
        isSignedInteger = 1u << 2,
        isPacked = 1u << 3,
        isNonInterleaved = 1u << 5,
    };
    static constexpr uint32_t kLinearPCM = 0x6c70636d;  // 'lpcm'

    double sampleRate = 0;
    uint32_t formatID = 0;
    uint32_t formatFlags = 0;
    uint32_t bytesPerPacket = 0;
    uint32_t framesPerPacket = 0;
    uint32_t bytesPerFrame = 0;
    uint32_t channelsPerFrame = 0;
    uint32_t bitsPerChannel = 0;

    // 48 kHz stereo interleaved 32-bit float: what capture delivers and the writer takes.
    static AudioStreamDescription float32Stereo48k();
    bool isInterleavedFloat32() const;
    friend bool operator==(const AudioStreamDescription&, const AudioStreamDescription&) = default;
};

// Interleaved PCM bytes and their description.
struct AudioBlock {
    std::vector<uint8_t> bytes;
    AudioStreamDescription description;
    int64_t frameCount() const;
};

struct SampleTiming {
    MediaTime duration;
    MediaTime presentationTime;
    MediaTime decodeTime;
};

// One timed sample: a picture or a run of audio frames. Held by shared_ptr and never copied;
// a copy with new timing shares the picture or the audio bytes.
class SampleBuffer {
public:
    using Ptr = std::shared_ptr<const SampleBuffer>;

    static Ptr makeVideo(std::shared_ptr<const PixelBuffer> image, SampleTiming timing,
                         std::vector<Attachments> attachments = {});
    static Ptr makeAudio(std::shared_ptr<const AudioBlock> audio, SampleTiming timing);

    bool isValid() const { return valid_; }
    bool dataIsReady() const { return dataReady_; }
    const MediaTime& presentationTime() const { return timing_.presentationTime; }
    const MediaTime& duration() const { return timing_.duration; }
    const MediaTime& decodeTime() const { return timing_.decodeTime; }

    // Null for audio samples.
    const std::shared_ptr<const PixelBuffer>& imageBuffer() const { return image_; }
    // Null for video samples.
    const std::shared_ptr<const AudioBlock>& audioBlock() const { return audio_; }
    int64_t sampleCount() const;
    // Audio only: where the run ends, by its frames and their rate (the duration field is per
    // frame for some producers and per run for others); the presentation time otherwise.
    MediaTime audioEndTime() const;

    // The per-sample attachment list, empty when the sample has none.
    const std::vector<Attachments>& sampleAttachments() const { return attachments_; }

    // A sample with the same data and attachments and one new timing entry.
    Ptr copyWithNewTiming(SampleTiming timing) const;
    // Audio only: `count` frames from `first` on (clamped to what there is), with new timing.
    Ptr copyOfAudioFrames(int64_t first, int64_t count, SampleTiming timing) const;

    // For samples a producer could not finish (tests use these to show they are ignored).
    Ptr copyMarked(bool valid, bool dataReady) const;

private:
    SampleBuffer() = default;

    bool valid_ = true;
    bool dataReady_ = true;
    SampleTiming timing_;
    std::shared_ptr<const PixelBuffer> image_;
    std::shared_ptr<const AudioBlock> audio_;
    std::vector<Attachments> attachments_;
};

// The status attached to a screen sample, when its first attachment dictionary has an
// integer status entry.
std::optional<int64_t> frameStatusOf(const SampleBuffer& sample);
// The skipped-frames count of a screen sample's first attachment dictionary; 0 without one.
int64_t skippedFramesOf(const SampleBuffer& sample);

}  // namespace tarvo
