// What a recording is made of, and making it ready while the countdown runs.
#include "session/Recorder.h"

#include "platform/CaptureFailure.h"
#include "session/CaptureRegion.h"
#include "session/RecorderTexts.h"

#include <QCoroFuture>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <system_error>

namespace tarvo {

Recorder::RecordingPlan Recorder::planRecording(const ShareableContent& content) const
{
    ContentFilter filter = findSource(content);
    PixelSize size = capturePixelSize(filter.contentRect(), static_cast<double>(filter.pointPixelScale()));
    // Only a positive rate paces a capture and times a movie (the UI offers 30 and 60).
    if (settings_.fps() < 1)
        throw CaptureFailure(texts::kUnsupportedSettings);
    StreamConfiguration configuration = recordingConfiguration(size, settings_.fps(), settings_.cursor(), settings_.systemSound());
    if (settings_.systemSound())
        configuration.soundApplications = settings_.soundApplications();
    if (settings_.regionMode() && !settings_.region())
        throw CaptureFailure(texts::kNoRegion);
    if (const auto region = settings_.regionMode() ? settings_.region() : std::nullopt) {
        // The display may have become smaller since the region was chosen.
        if (regionRefusal(*region, size.width, size.height))
            throw CaptureFailure(texts::kRegionOutsideDisplay);
        size = PixelSize{static_cast<int>(region->width), static_cast<int>(region->height)};
        configuration.width = size.width;
        configuration.height = size.height;
        configuration.sourceRect = *region;
    }
    return RecordingPlan{std::move(filter), size,         configuration,  folder_.path(), settings_.quality(),
                         settings_.fps(),              settings_.systemSound(), recordsMicrophone()};
}

std::shared_ptr<MovieWriter> Recorder::makeWriter(const RecordingPlan& plan, const std::filesystem::path& file,
                                                  const MovieBackend& movie, MovieWriter::Opening opening)
{
    return std::make_shared<MovieWriter>(file, plan.size.width, plan.size.height, plan.fps, plan.quality,
                                         plan.systemSound, movie, plan.microphone, opening,
                                         plan.configuration.soundApplications);
}

std::unique_ptr<Stream> Recorder::makeStream(const RecordingPlan& plan, const std::shared_ptr<MovieWriter>& writer)
{
    auto stream = services_.capture.makeStream(plan.filter, plan.configuration, this);
    stream->addStreamOutput(writer, StreamOutputType::screen, writer->queue());
    if (plan.systemSound) {
        stream->addStreamOutput(writer, StreamOutputType::audio, writer->queue());
        stream->addStreamOutput(std::make_shared<PeakMeterOutput>(meters_.systemMeter()), StreamOutputType::audio,
                                writer->queue());
    }
    return stream;
}

bool Recorder::PreparedStart::serves(const RecordingPlan& now) const
{
    // Each listing makes its records anew: a source is the same by its id and its place.
    const auto sameSource = [](const ContentFilter& x, const ContentFilter& y) {
        const auto id = [](const ContentFilter& f) -> std::pair<uint32_t, uint32_t> {
            return {f.window() ? f.window()->windowID : 0, f.displayRecord() ? f.displayRecord()->displayID : 0};
        };
        return id(x) == id(y) && x.contentRect() == y.contentRect()
            && x.excludedApplications().size() == y.excludedApplications().size();
    };
    const auto sameConfiguration = [](const StreamConfiguration& x, const StreamConfiguration& y) {
        return x.width == y.width && x.height == y.height && x.sourceRect == y.sourceRect
            && x.minimumFrameInterval == y.minimumFrameInterval && x.showsCursor == y.showsCursor
            && x.capturesAudio == y.capturesAudio && x.soundApplications == y.soundApplications;
    };
    // Its name may have been taken meanwhile: a file is never overwritten.
    std::error_code ec;
    return writer && stream && sameSource(plan.filter, now.filter) && plan.size == now.size
        && sameConfiguration(plan.configuration, now.configuration) && plan.folder == now.folder
        && plan.quality == now.quality && plan.fps == now.fps && plan.systemSound == now.systemSound
        && plan.microphone == now.microphone && !std::filesystem::exists(file, ec);
}

QCoro::Task<std::unique_ptr<Recorder::PreparedStart>> Recorder::prepareStart(
    std::chrono::system_clock::time_point startsAt)
{
    // Whatever fails here fails again where begin() makes it, and is said there.
    const QPointer<Recorder> self(this);
    std::unique_ptr<PreparedStart> prepared;
    try {
        const ShareableContent content = co_await services_.capture.shareableContent(true, true);
        if (!self)
            co_return std::unique_ptr<PreparedStart>();
        RecordingPlan plan = planRecording(content);
        // Named by the moment the countdown ends, when the recording starts.
        const std::filesystem::path file = folder_.path() / recordingFileName(plan.quality, startsAt);
        // A 1080p HEVC encoder takes a few hundred milliseconds to open: off the main thread,
        // so that the countdown keeps its pace. Made before the co_await (see checkBeforeCountdown).
        QFuture<std::shared_ptr<MovieWriter>> making =
            QtConcurrent::run([plan, file, movie = services_.movie]() -> std::shared_ptr<MovieWriter> {
                try {
                    return makeWriter(plan, file, movie, MovieWriter::Opening::later);
                } catch (...) {
                    return nullptr;
                }
            });
        std::shared_ptr<MovieWriter> writer = co_await making;
        if (!writer)
            co_return std::unique_ptr<PreparedStart>();
        prepared = std::make_unique<PreparedStart>(PreparedStart{std::move(plan), file, std::move(writer), nullptr});
        if (!self) {
            prepared->writer->cancel();
            co_return std::unique_ptr<PreparedStart>();
        }
        prepared->stream = makeStream(prepared->plan, prepared->writer);
    } catch (...) {
        co_return std::unique_ptr<PreparedStart>();
    }
    std::exception_ptr failure;
    try {
        co_await prepared->stream->prepareCapture();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await releasePrepared(std::move(prepared));
        co_return std::unique_ptr<PreparedStart>();
    }
    co_return std::move(prepared);
}

QCoro::Task<> Recorder::releasePrepared(std::unique_ptr<PreparedStart> prepared)
{
    if (!prepared)
        co_return;
    // The stream delivers to the writer's queue: it goes first.
    if (prepared->stream) {
        try {
            co_await prepared->stream->stopCapture();
        } catch (...) {
            // Nothing was recorded; a capture that will not stop is gone with the stream.
        }
        prepared->stream.reset();
    }
    if (prepared->writer)
        prepared->writer->cancel();
}

}  // namespace tarvo
