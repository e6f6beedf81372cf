#pragma once

#include "platform/AssetWriter.h"
#include "platform/MediaTime.h"
#include "platform/ffmpeg/FFmpegMuxer.h"

#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>

namespace tarvo::ffmpeg {

// What the writer and its tracks' encoder threads share: the file, the status, the first
// error and the session's bounds.
class WriterCore {
public:
    WriterCore(const std::filesystem::path& url, FileType type) : muxer(url, type) {}

    Muxer muxer;

    AssetWriter::Status status() const { return status_.load(); }
    bool isWriting() const { return status() == AssetWriter::Status::writing; }
    void setStatus(AssetWriter::Status status) { status_.store(status); }

    // The first failure wins; the writer is failed from then on.
    void fail(std::exception_ptr error);
    std::exception_ptr error() const;

    void setSessionStart(const MediaTime& time);
    void setSessionEnd(const MediaTime& time);
    std::optional<MediaTime> sessionStart() const;
    std::optional<MediaTime> sessionEnd() const;
    // End minus start, once both are known.
    std::optional<MediaTime> sessionLength() const;
    // How far from the start the recording is known to have gone: its newest picture, or a
    // still screen's note. Sound is encoded up to there as it arrives, so it reaches the file
    // as promptly as the pictures, and never past the end, which cannot lie before it.
    void noteReached(const MediaTime& sessionTime);
    std::optional<MediaTime> reached() const;
    // Called, outside the lock, whenever the recording is known to have gone further.
    void setOnReached(std::function<void()> handler);

private:
    std::atomic<AssetWriter::Status> status_{AssetWriter::Status::unknown};
    mutable std::mutex mutex_;
    std::exception_ptr error_;
    std::optional<MediaTime> start_;
    std::optional<MediaTime> end_;
    std::optional<MediaTime> reached_;
    std::function<void()> onReached_;
};

}  // namespace tarvo::ffmpeg
