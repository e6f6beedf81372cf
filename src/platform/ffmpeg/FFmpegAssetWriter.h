#pragma once

#include "platform/AssetWriter.h"
#include "platform/ffmpeg/WriterCore.h"

#include "platform/ffmpeg/FFmpegHandles.h"

#include <memory>
#include <optional>
#include <utility>
#include <thread>
#include <vector>

namespace tarvo::ffmpeg {

class EncodingInput;

// The movie-file writer on libavformat/libavcodec: MP4 or QuickTime, one encoder thread per
// track, packets interleaved into the file under one lock.
class FFmpegAssetWriter final : public AssetWriter {
public:
    // Nothing is on disk until startWriting() creates the file, so a writer can be made and its
    // encoders opened ahead of the recording; startWriting() fails with a readable PlatformError
    // (missing folder, no permission, a folder at the path) when the file cannot be created.
    FFmpegAssetWriter(const std::filesystem::path& url, FileType type);
    ~FFmpegAssetWriter() override;

    bool canApply(const OutputSettings& settings, MediaType type) override;
    std::shared_ptr<AssetWriterInput> makeInput(MediaType type, const OutputSettings& settings) override;
    bool canAdd(const AssetWriterInput& input) const override;
    void add(std::shared_ptr<AssetWriterInput> input) override;

    void setShouldOptimizeForNetworkUse(bool optimize) override { indexFirst_ = optimize; }
    bool startWriting() override;

    void startSession(const MediaTime& sourceTime) override;
    void endSession(const MediaTime& sourceTime) override;
    void markSessionReached(const MediaTime& sourceTime) override;

    void finishWriting(std::function<void()> completion) override;
    void cancelWriting() override;

    Status status() const override { return core_->status(); }
    std::exception_ptr error() const override { return core_->error(); }
    std::optional<std::filesystem::path> location() const override { return core_->muxer.currentPath(); }
    bool keptWrittenMedia() const override { return core_->muxer.keptWrittenMedia(); }

private:
    bool needsGlobalHeader() const;
    void finishOnThread(const std::function<void()>& completion);

    std::shared_ptr<WriterCore> core_;
    // The video encoder canApply() opened, for makeInput() with the same settings: opening a
    // 1080p HEVC encoder takes a few hundred milliseconds.
    std::optional<std::pair<VideoSettings, CodecContextPtr>> checkedVideo_;
    std::vector<std::shared_ptr<EncodingInput>> inputs_;
    bool indexFirst_ = false;
    std::thread finisher_;
};

}  // namespace tarvo::ffmpeg
