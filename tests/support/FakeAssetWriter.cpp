/*
 * Plays an asset writer from a script, writing no media: answers are read from the shared
 * FakeWriterScript and calls are recorded there. The factory and its writers share ownership of
 * the script, while inputs hold only a reference, so the script must outlive their use. makeInput
 * also stores the inputs in the script, which lets a test steer them after the writer is handed
 * over.
 */
#include "support/FakeAssetWriter.h"

#include <stdexcept>

namespace tarvo::test {

FakeAssetWriterInput::FakeAssetWriterInput(MediaType type, OutputSettings settings, FakeWriterScript& script)
    : type_(type), settings_(std::move(settings)), script_(script)
{
}

bool FakeAssetWriterInput::append(const SampleBuffer::Ptr& sample)
{
    // The refused sample is not kept. The error becomes visible through the writer's error(), but
    // its status does not change.
    if (failAppends) {
        script_.error = script_.errorWhenAppendFails;
        return false;
    }
    appended.push_back(sample);
    return true;
}

FakeAssetWriter::~FakeAssetWriter()
{
    // Joined while the members the thread uses still exist. The writer must not be destroyed from
    // inside the completion, as a thread cannot join itself.
    if (reporter_.joinable())
        reporter_.join();
}

bool FakeAssetWriter::canApply(const OutputSettings& settings, MediaType type)
{
    script_->appliedSettings.push_back(settings);
    // Audio settings are recorded but refused whatever the script says.
    return type == MediaType::video && script_->canApply;
}

std::shared_ptr<AssetWriterInput> FakeAssetWriter::makeInput(MediaType type, const OutputSettings& settings)
{
    auto input = std::make_shared<FakeAssetWriterInput>(type, settings, *script_);
    (type == MediaType::video ? script_->video : script_->audio) = input;
    return input;
}

bool FakeAssetWriter::canAdd(const AssetWriterInput& input) const
{
    return input.mediaType() == MediaType::video ? script_->canAddVideo : script_->canAddAudio;
}

void FakeAssetWriter::add(std::shared_ptr<AssetWriterInput> input)
{
    if (!input)
        throw std::invalid_argument("FakeAssetWriter::add: no input");
    script_->added.push_back(input->mediaType());
}

bool FakeAssetWriter::startWriting()
{
    if (!script_->startWriting) {
        script_->error = script_->errorWhenStartFails;
        status_ = Status::failed;
        return false;
    }
    script_->started = true;
    status_ = Status::writing;
    return true;
}

void FakeAssetWriter::finishWriting(std::function<void()> completion)
{
    ++script_->finishCalls;
    reporter_ = std::jthread([this, completion = std::move(completion)] {
        script_->completionThread = std::this_thread::get_id();
        // Error and status are set before the completion runs, so it sees the final outcome.
        // Without errorAtFinish, an error from an earlier append stays.
        if (script_->errorAtFinish)
            script_->error = script_->errorAtFinish;
        status_ = script_->statusAtFinish;
        completion();
    });
}

void FakeAssetWriter::cancelWriting()
{
    ++script_->cancelCalls;
    status_ = Status::cancelled;
}

AssetWriterFactory fakeWriterFactory(std::shared_ptr<FakeWriterScript> script)
{
    // Every writer made here shares one script, so what they record adds up.
    return [script](const std::filesystem::path& url, FileType type) -> std::unique_ptr<AssetWriter> {
        script->fileType = type;
        return std::make_unique<FakeAssetWriter>(script, url);
    };
}

}  // namespace tarvo::test
