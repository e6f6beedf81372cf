/*
 * Turns the recorder's settings and a listing of windows and displays into a plan, and builds the
 * writer and stream from it. prepareStart does this ahead of time: it lists the content, plans,
 * opens the writer on a worker thread, attaches a stream and readies the capture.
 * PreparedStart::serves then compares that plan with a newer one to tell whether the result can
 * still be used, and releasePrepared lets go of one that is not wanted. The recorder can disappear
 * during a wait, so prepareStart checks for it before using it again.
 */
#include "session/RecordingPreparer.h"

#include "platform/CaptureFailure.h"
#include "session/Recorder.h"
#include "session/CaptureRegion.h"
#include "session/RecorderTexts.h"

#include <QCoroFuture>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <system_error>

namespace tarvo {

// Refusals leave as CaptureFailure carrying the text to show, and the first one met wins: a
// missing source is reported before a bad frame rate, and that before a region problem. Nothing is
// created or changed in the recorder, so a plan can be made again just to compare it.
RecordingPlan RecordingPreparer::planRecording(const ShareableContent& content) const
{
    const RecordingSettings& settings = recorder_.settings_;
    ContentFilter filter = findSource(content);
    PixelSize size = capturePixelSize(filter.contentRect(), static_cast<double>(filter.pointPixelScale()));
    // Only a positive rate paces a capture and times a movie (the UI offers 30 and 60).
    if (settings.fps() < 1)
        throw CaptureFailure(texts::kUnsupportedSettings);
    StreamConfiguration configuration =
        recordingConfiguration(size, settings.fps(), settings.cursor(), settings.systemSound());
    // The chosen applications are passed on only when system sound is recorded. makeWriter reads
    // them from this configuration too, so the stream and the writer work from the same choice.
    if (settings.systemSound())
        configuration.soundApplications = settings.soundApplications();
    if (settings.regionMode() && !settings.region())
        throw CaptureFailure(texts::kNoRegion);
    // Region mode without a region has been refused above, so an empty value here means the whole
    // source is recorded.
    if (const auto region = settings.regionMode() ? settings.region() : std::nullopt) {
        // The display may have become smaller since the region was chosen.
        if (regionRefusal(*region, size.width, size.height))
            throw CaptureFailure(texts::kRegionOutsideDisplay);
        // The plan's size, which the writer is made with, and the stream's output size must change
        // together. A region of 800 by 600 on a 1920 by 1080 display sets both to 800 by 600, and
        // sourceRect selects the part to capture.
        size = PixelSize{static_cast<int>(region->width), static_cast<int>(region->height)};
        configuration.width = size.width;
        configuration.height = size.height;
        configuration.sourceRect = *region;
    }
    return RecordingPlan{std::move(filter), size,           configuration,          recorder_.folder_.path(),
                         settings.quality(), settings.fps(), settings.systemSound(), recorder_.recordsMicrophone()};
}

std::shared_ptr<MovieWriter> RecordingPreparer::makeWriter(const RecordingPlan& plan, const std::filesystem::path& file,
                                                           const MovieBackend& movie, MovieWriter::Opening opening)
{
    return std::make_shared<MovieWriter>(file, plan.size.width, plan.size.height, plan.fps, plan.quality,
                                         plan.systemSound, movie, plan.microphone, opening,
                                         plan.configuration.soundApplications);
}

// Picture and sound are both delivered on the writer's own queue. The meter is a second audio
// output beside the writer, so it is fed only when system sound is recorded. The microphone gets
// no output here; the plan's flag for it goes to the writer alone.
std::unique_ptr<Stream> RecordingPreparer::makeStream(const RecordingPlan& plan,
                                                      const std::shared_ptr<MovieWriter>& writer)
{
    auto stream = recorder_.services_.capture.makeStream(plan.filter, plan.configuration, &recorder_);
    stream->addStreamOutput(writer, StreamOutputType::screen, writer->queue());
    if (plan.systemSound) {
        stream->addStreamOutput(writer, StreamOutputType::audio, writer->queue());
        stream->addStreamOutput(std::make_shared<PeakMeterOutput>(recorder_.meters_.systemMeter()),
                                StreamOutputType::audio, writer->queue());
    }
    return stream;
}

// False if either the writer or the stream is missing, or if any setting that shaped them differs:
// a change from 60 to 30 FPS during the countdown, for instance, rules the prepared pair out.
bool PreparedStart::serves(const RecordingPlan& now) const
{
    // Each listing makes its records anew: a source is the same by its id and its place.
    const auto sameSource = [](const ContentFilter& x, const ContentFilter& y) {
        // A filter without a window or display record contributes 0 for it, so a window filter and
        // a display filter do not match merely because one of the two ids is absent in both.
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
    // Passing ec selects the overload of exists that reports file system errors through it instead
    // of throwing.
    return writer && stream && sameSource(plan.filter, now.filter) && plan.size == now.size
        && sameConfiguration(plan.configuration, now.configuration) && plan.folder == now.folder
        && plan.quality == now.quality && plan.fps == now.fps && plan.systemSound == now.systemSound
        && plan.microphone == now.microphone && !std::filesystem::exists(file, ec);
}

// Failures come back as null, never as an exception from the steps guarded here. Each co_await
// returns control to the event loop, during which the recorder may be destroyed; self turns null
// then, and recorder_ must not be touched afterwards.
QCoro::Task<std::unique_ptr<PreparedStart>> RecordingPreparer::prepareStart(
    std::chrono::system_clock::time_point startsAt)
{
    // Whatever fails here fails again where begin() makes it, and is said there.
    const QPointer<Recorder> self(&recorder_);
    std::unique_ptr<PreparedStart> prepared;
    try {
        const ShareableContent content = co_await recorder_.services_.capture.shareableContent(true, true);
        if (!self)
            co_return std::unique_ptr<PreparedStart>();
        RecordingPlan plan = planRecording(content);
        // Named by the moment the countdown ends, when the recording starts.
        const std::filesystem::path file = recorder_.folder_.path() / recordingFileName(plan.quality, startsAt);
        // A 1080p HEVC encoder takes a few hundred milliseconds to open: off the main thread,
        // so that the countdown keeps its pace. Made before the co_await (see
        // RecordingStarter::checkBeforeCountdown).
        QFuture<std::shared_ptr<MovieWriter>> making =
            QtConcurrent::run([plan, file, movie = recorder_.services_.movie]() -> std::shared_ptr<MovieWriter> {
                // The lambda holds copies of the plan, path and backend, so the worker thread
                // never reads the recorder. A writer that cannot be made becomes a null result,
                // checked after the wait.
                try {
                    return makeWriter(plan, file, movie, MovieWriter::Opening::later);
                } catch (...) {
                    return nullptr;
                }
            });
        std::shared_ptr<MovieWriter> writer = co_await making;
        if (!writer)
            co_return std::unique_ptr<PreparedStart>();
        // The stream stays null until the recorder is known to exist still, because makeStream
        // uses its services and meters.
        prepared = std::make_unique<PreparedStart>(PreparedStart{std::move(plan), file, std::move(writer), nullptr});
        if (!self) {
            prepared->writer->cancel();
            co_return std::unique_ptr<PreparedStart>();
        }
        prepared->stream = makeStream(prepared->plan, prepared->writer);
    } catch (...) {
        co_return std::unique_ptr<PreparedStart>();
    }
    // C++ does not allow co_await inside a catch handler, so the exception is only noted there and
    // the release is awaited after it. From here on the code uses prepared and a static method,
    // not the recorder.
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

// Accepts null and a start without a stream. It is static so that it also works once the recorder
// is gone, and it takes ownership by value so that the stream and writer live in the coroutine
// while the stop is awaited.
QCoro::Task<> RecordingPreparer::releasePrepared(std::unique_ptr<PreparedStart> prepared)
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

// Looks the chosen source up by id in the listing, whose entries may be null. A window returns at
// once; only a display goes on to collect the applications to leave out.
ContentFilter RecordingPreparer::findSource(const ShareableContent& content) const
{
    const RecordingSettings& settings = recorder_.settings_;
    if (settings.windowMode()) {
        const auto match = std::find_if(content.windows.begin(), content.windows.end(), [&](const auto& window) {
            return window && window->windowID == settings.windowID();
        });
        if (match == content.windows.end())
            throw CaptureFailure(texts::kWindowClosed);
        return ContentFilter::desktopIndependentWindow(*match);
    }

    const auto match = std::find_if(content.displays.begin(), content.displays.end(), [&](const auto& display) {
        return display && display->displayID == settings.displayID();
    });
    if (match == content.displays.end())
        throw CaptureFailure(texts::kDisplayGone);
    // Our own windows stay out of a display recording.
    std::vector<std::shared_ptr<const RunningApplication>> ours;
    // Without an identifier of our own the list stays empty and no application is excluded.
    // Several running entries can share the identifier, so all matches are collected.
    if (recorder_.services_.ownBundleIdentifier) {
        for (const auto& application : content.applications) {
            if (application && application->bundleIdentifier == *recorder_.services_.ownBundleIdentifier)
                ours.push_back(application);
        }
    }
    return ContentFilter::display(*match, std::move(ours), {});
}

}  // namespace tarvo
