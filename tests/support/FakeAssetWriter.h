#pragma once

#include "platform/AssetWriter.h"

#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace tarvo::test {

struct FakeWriterScript;

// A writer input whose readiness and append result the test decides, and which keeps what it took.
class FakeAssetWriterInput : public AssetWriterInput {
public:
    FakeAssetWriterInput(MediaType type, OutputSettings settings, FakeWriterScript& script);

    MediaType mediaType() const override { return type_; }
    void setExpectsMediaDataInRealTime(bool realTime) override { realTime_ = realTime; }
    bool isReadyForMoreMediaData() const override { return ready; }
    bool append(const SampleBuffer::Ptr& sample) override;
    void markAsFinished() override { finished = true; }

    const OutputSettings& settings() const { return settings_; }
    bool expectsRealTime() const { return realTime_; }

    // Set by the test.
    bool ready = true;
    bool failAppends = false;
    // Seen by the test.
    std::vector<SampleBuffer::Ptr> appended;
    bool finished = false;

private:
    MediaType type_;
    OutputSettings settings_;
    bool realTime_ = false;
    FakeWriterScript& script_;
};

// What the fake writer answers, and what it was asked. The test keeps it after the writer is
// handed over. The writer touches it only from the caller's thread and, for the finish report,
// from its own thread before calling the completion.
struct FakeWriterScript {
    // Answers.
    bool canApply = true;
    bool canAddVideo = true;
    bool canAddAudio = true;
    bool startWriting = true;
    std::exception_ptr errorWhenStartFails;
    std::exception_ptr errorWhenAppendFails;  // becomes the writer's error at a failed append
    bool failedBehindQueue = false;  // the writer failed while encoding: status() says failed
    AssetWriter::Status statusAtFinish = AssetWriter::Status::completed;
    std::exception_ptr errorAtFinish;

    // Observations.
    std::optional<FileType> fileType;
    std::vector<OutputSettings> appliedSettings;
    std::shared_ptr<FakeAssetWriterInput> video;
    std::shared_ptr<FakeAssetWriterInput> audio;
    std::vector<MediaType> added;
    std::optional<bool> optimizesForNetworkUse;
    bool started = false;
    std::vector<MediaTime> sessionStarts;
    std::optional<MediaTime> sessionEnd;
    int finishCalls = 0;
    int cancelCalls = 0;
    std::thread::id completionThread;

    // The writer's current error.
    std::exception_ptr error;
};

class FakeAssetWriter : public AssetWriter {
public:
    FakeAssetWriter(std::shared_ptr<FakeWriterScript> script, std::filesystem::path url)
        : script_(std::move(script)), url_(std::move(url))
    {
    }
    // Waits for a finish report still on its way, as a real writer does.
    ~FakeAssetWriter() override;

    bool canApply(const OutputSettings& settings, MediaType type) override;
    std::shared_ptr<AssetWriterInput> makeInput(MediaType type, const OutputSettings& settings) override;
    bool canAdd(const AssetWriterInput& input) const override;
    void add(std::shared_ptr<AssetWriterInput> input) override;
    void setShouldOptimizeForNetworkUse(bool optimize) override { script_->optimizesForNetworkUse = optimize; }
    bool startWriting() override;
    void startSession(const MediaTime& sourceTime) override { script_->sessionStarts.push_back(sourceTime); }
    void endSession(const MediaTime& sourceTime) override { script_->sessionEnd = sourceTime; }
    // Reports on a thread of its own, like the platform writer.
    void finishWriting(std::function<void()> completion) override;
    void cancelWriting() override;
    Status status() const override { return script_->failedBehindQueue ? Status::failed : status_; }
    std::exception_ptr error() const override { return script_->error; }
    // The fake writes no file: it stays where it was made, if anything made one.
    std::optional<std::filesystem::path> location() const override { return url_; }
    bool keptWrittenMedia() const override { return false; }

private:
    std::shared_ptr<FakeWriterScript> script_;
    std::filesystem::path url_;
    Status status_ = Status::unknown;
    std::jthread reporter_;
};

// A factory handing out one fake writer that plays `script`.
AssetWriterFactory fakeWriterFactory(std::shared_ptr<FakeWriterScript> script);

}  // namespace tarvo::test
