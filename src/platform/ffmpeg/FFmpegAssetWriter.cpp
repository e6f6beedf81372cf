#include "platform/ffmpeg/FFmpegAssetWriter.h"
#include "platform/ffmpeg/FFmpegServices.h"

#include "platform/ffmpeg/AudioInput.h"
#include "platform/ffmpeg/EncoderMemory.h"
#include "platform/ffmpeg/EncoderSetup.h"
#include "platform/ffmpeg/FFmpegError.h"
#include "platform/ffmpeg/VideoInput.h"

#include <algorithm>

namespace tarvo::ffmpeg {

std::unique_ptr<AssetWriter> makeAssetWriter(const std::filesystem::path& url, FileType type)
{
    return std::make_unique<FFmpegAssetWriter>(url, type);
}

FFmpegAssetWriter::FFmpegAssetWriter(const std::filesystem::path& url, FileType type)
    : core_(std::make_shared<WriterCore>(url, type))
{
    keepLargeBuffersReturnable();
}

FFmpegAssetWriter::~FFmpegAssetWriter()
{
    if (finisher_.joinable())
        finisher_.join();
    if (status() == Status::writing || status() == Status::unknown)
        cancelWriting();
    // The encoders close with their last owner; what they freed goes back to the system.
    inputs_.clear();
    core_.reset();
    returnFreedMemory();
}

bool FFmpegAssetWriter::needsGlobalHeader() const { return true; }  // MP4 and QuickTime both keep headers out of band

bool FFmpegAssetWriter::canApply(const OutputSettings& settings, MediaType type)
{
    try {
        if (type == MediaType::video) {
            const auto* video = std::get_if<VideoSettings>(&settings);
            if (!video)
                return false;
            // The encoder's own limits (sizes, profiles, rates) are only known by opening it;
            // the encoder opened is the one the track gets.
            CodecContextPtr encoder = openVideoEncoder(*video, needsGlobalHeader());
            if (!core_->muxer.canHold(encoder->codec_id))
                return false;
            checkedVideo_.emplace(*video, std::move(encoder));
            return true;
        }
        const auto* audio = std::get_if<AudioSettings>(&settings);
        if (!audio)
            return false;
        const CodecContextPtr encoder = openAudioEncoder(*audio, needsGlobalHeader());
        return core_->muxer.canHold(encoder->codec_id);
    } catch (const std::exception&) {
        return false;
    }
}

std::shared_ptr<AssetWriterInput> FFmpegAssetWriter::makeInput(MediaType type, const OutputSettings& settings)
{
    if (type == MediaType::video) {
        const auto* video = std::get_if<VideoSettings>(&settings);
        if (!video)
            throw PlatformError("视频轨道需要视频编码参数");
        if (checkedVideo_ && checkedVideo_->first == *video) {
            CodecContextPtr encoder = std::move(checkedVideo_->second);
            checkedVideo_.reset();
            return std::make_shared<VideoInput>(*video, std::move(encoder));
        }
        return std::make_shared<VideoInput>(*video, needsGlobalHeader());
    }
    const auto* audio = std::get_if<AudioSettings>(&settings);
    if (!audio)
        throw PlatformError("声音轨道需要声音编码参数");
    return std::make_shared<AudioInput>(*audio, needsGlobalHeader());
}

bool FFmpegAssetWriter::canAdd(const AssetWriterInput& input) const
{
    if (status() != Status::unknown || !dynamic_cast<const EncodingInput*>(&input))
        return false;
    // One picture track; sound tracks as many as asked for (a mix and its sources).
    return std::none_of(inputs_.begin(), inputs_.end(), [&](const auto& added) {
        return added.get() == &input || (added->mediaType() == MediaType::video && input.mediaType() == MediaType::video);
    });
}

void FFmpegAssetWriter::add(std::shared_ptr<AssetWriterInput> input)
{
    if (!input || !canAdd(*input))
        throw PlatformError("无法添加轨道");
    auto track = std::static_pointer_cast<EncodingInput>(std::move(input));
    const int stream = core_->muxer.addStream(track->encoder(), track->codecTag(), track->title());
    track->attach(core_, stream);
    inputs_.push_back(std::move(track));
    // Sound waits for the pictures to show how far the recording has gone, and goes on as
    // soon as they do, also when no new sound arrives (a burst of pictures, then a crash).
    std::vector<std::weak_ptr<EncodingInput>> sound;
    for (const auto& added : inputs_)
        if (added->mediaType() == MediaType::audio)
            sound.push_back(added);
    if (!sound.empty())
        core_->setOnReached([sound = std::move(sound)] {
            for (const auto& weak : sound)
                if (const auto input = weak.lock())
                    input->nudge();
        });
}

bool FFmpegAssetWriter::startWriting()
{
    if (status() != Status::unknown)
        return false;
    try {
        core_->muxer.writeHeader(indexFirst_);
    } catch (...) {
        core_->fail(std::current_exception());
        return false;
    }
    core_->setStatus(Status::writing);
    for (const auto& input : inputs_)
        input->startEncoding();
    return true;
}

void FFmpegAssetWriter::startSession(const MediaTime& sourceTime) { core_->setSessionStart(sourceTime); }

void FFmpegAssetWriter::endSession(const MediaTime& sourceTime) { core_->setSessionEnd(sourceTime); }

void FFmpegAssetWriter::markSessionReached(const MediaTime& sourceTime)
{
    const auto start = core_->sessionStart();
    if (!start || !core_->isWriting())
        return;
    core_->noteReached(sourceTime - *start);
    try {
        core_->muxer.reach(sourceTime - *start);
    } catch (...) {
        // The fragment it cut could not be written: a write failure like any other.
        core_->fail(std::current_exception());
    }
}

void FFmpegAssetWriter::finishWriting(std::function<void()> completion)
{
    if (finisher_.joinable())
        finisher_.join();
    finisher_ = std::thread([this, completion = std::move(completion)] { finishOnThread(completion); });
}

void FFmpegAssetWriter::finishOnThread(const std::function<void()>& completion)
{
    if (status() == Status::writing || status() == Status::failed) {
        // Drain the queues, flush the encoders, then close the file: trailer last, and written
        // even after an error so that what reached the disk stays playable.
        for (const auto& input : inputs_)
            input->waitUntilFinished();
        try {
            core_->muxer.finish(core_->sessionLength(), status() == Status::failed);
        } catch (...) {
            core_->fail(std::current_exception());
        }
        if (status() == Status::writing)
            core_->setStatus(Status::completed);
    }
    if (completion)
        completion();
}

void FFmpegAssetWriter::cancelWriting()
{
    if (status() == Status::completed || status() == Status::cancelled)
        return;
    core_->setStatus(Status::cancelled);
    for (const auto& input : inputs_)
        input->discard();
    core_->muxer.abandon();
}

}  // namespace tarvo::ffmpeg
