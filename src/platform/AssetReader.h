#pragma once

#include "platform/MediaTime.h"
#include "platform/SampleBuffer.h"

#include <exception>
#include <filesystem>
#include <memory>
#include <vector>

namespace tarvo {

struct AssetTrack {
    int index = 0;               // position in the file
    bool isVideo = false;
    double naturalWidth = 0;     // video only
    double naturalHeight = 0;
};

// A finished movie file, opened for reading. Throws the platform's error when it cannot be read.
class Asset {
public:
    virtual ~Asset() = default;
    virtual std::filesystem::path url() const = 0;
    virtual MediaTime duration() const = 0;
    virtual std::vector<AssetTrack> videoTracks() const = 0;
    virtual std::vector<AssetTrack> audioTracks() const = 0;
};

// Decodes one track of an asset into sample buffers.
class AssetReader {
public:
    enum class Status { unknown, reading, completed, failed, cancelled };
    // What the track output delivers: pictures as 32-bit BGRA, audio as interleaved float PCM.
    enum class OutputFormat { bgra32, linearPCM };

    virtual ~AssetReader() = default;
    virtual void addTrackOutput(const AssetTrack& track, OutputFormat format) = 0;
    virtual bool startReading() = 0;
    // Null when the track is exhausted or reading failed (see status()).
    virtual SampleBuffer::Ptr copyNextSampleBuffer() = 0;
    virtual Status status() const = 0;
    virtual std::exception_ptr error() const = 0;
};

}  // namespace tarvo
