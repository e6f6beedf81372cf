// Starting a recording: the start task with its countdown, and begin().
#include "session/Recorder.h"

#include "platform/CaptureFailure.h"
#include "platform/Error.h"
#include "session/CaptureRegion.h"
#include "session/RecorderTexts.h"

#include <QCoroFuture>
#include <QCoroTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <system_error>
#include <utility>

namespace tarvo {

namespace {

using namespace std::chrono_literals;

constexpr auto kCountdownStep = 1000ms;
constexpr int kCountdownFrom = 3;
constexpr auto kTickInterval = 250ms;  // the clock and the checks run four times a second
// Our windows minimise themselves as a display recording starts; a window manager does that
// within milliseconds, a busy one takes longer, and one that never does must not hold up the start.
constexpr auto kOwnWindowsPatience = 400ms;
constexpr auto kOwnWindowsPoll = 15ms;

// Names are made of the start second and 4 random digits; two recordings may still meet on
// a name (same second twice, or the hour that repeats when summer time ends). Overwriting
// would destroy a saved recording, so another draw is made.
std::filesystem::path unusedPath(const std::filesystem::path& folder, Quality quality,
                                 std::chrono::system_clock::time_point startsAt = std::chrono::system_clock::now())
{
    constexpr int kDraws = 16;
    std::filesystem::path path = folder / recordingFileName(quality, startsAt);
    for (int draw = 1; draw < kDraws; ++draw) {
        std::error_code ec;
        if (!std::filesystem::exists(path, ec))
            break;
        path = folder / recordingFileName(quality, startsAt);
    }
    return path;
}

}  // namespace

void Recorder::start()
{
    if (!session_.canStart())
        return;
    publish(error_, std::nullopt);
    stopRequestedDuringStart_ = false;
    stopReasonDuringStart_.reset();
    const CancelToken token;
    session_.beginStartTask(token);
    // Runs until its first wait and then on by itself; it ends the session's start task when
    // it ends.
    runStartTask(token);
}

void Recorder::cancelCountdown()
{
    // The task's pending wait ends inside cancel(), so the task has already returned the
    // phase to idle when this goes on.
    if (auto task = session_.takeStartTask()) {
        task->cancel();
        // A stream that already took the source keeps it; one still waiting lets it go.
        services_.capture.releaseConfirmedSource();
    }
    if (session_.phase() == Phase::countdown || choosingSource_)
        setPhase(Phase::idle);
}

void Recorder::endStartTask(const CancelToken& token)
{
    // Told: the menu offers a start again once the task is over.
    if (session_.endStartTask(token))
        emit changed();
}

QCoro::Task<> Recorder::runStartTask(CancelToken token)
{
    if (catalogue_.displays().empty()) {
        co_await loadSources();
        // Cancelled meanwhile (by the user or a quit): the start is withdrawn, and a newer
        // start may already own the session.
        if (token.isCancelled()) {
            endStartTask(token);
            co_return;
        }
    }

    const bool found = settings_.windowMode() ? selectedWindow() != nullptr : selectedDisplay() != nullptr;
    if (!found) {
        // A message the listing has just set says more; it stays.
        if (!error_)
            publish(error_, std::string(settings_.windowMode() ? texts::kNoWindow : texts::kNoDisplay));
        endStartTask(token);
        co_return;
    }

    // A folder that cannot take the file, or sound asked for with no sound server, is said at
    // once rather than after the countdown (begin() checks the folder again).
    const std::optional<FailureReport> unfit = co_await checkBeforeCountdown();
    if (unfit || token.isCancelled()) {
        if (unfit && !token.isCancelled())
            failStart(unfit->failure, texts::kStartFailed);
        endStartTask(token);
        co_return;
    }

    // Where the desktop's own dialog picks the source, it does so before the countdown, so
    // the countdown leads into the recording and not into a dialog.
    // The start is under way while the dialog is open: the window and `status` say so.
    std::exception_ptr declined;
    if (services_.capture.desktopChoosesSource()) {
        choosingSource_ = true;
        setPhase(Phase::starting);
    }
    try {
        co_await services_.capture.confirmSource(SourceRequest{settings_.windowMode(), settings_.cursor(), settings_.fps()});
    } catch (...) {
        declined = std::current_exception();
    }
    choosingSource_ = false;
    if (declined || token.isCancelled()) {
        if (declined)
            failStart(declined, "");
        else
            services_.capture.releaseConfirmedSource();  // chosen after the start was withdrawn
        if (session_.phase() == Phase::starting)
            setPhase(Phase::idle);
        endStartTask(token);
        co_return;
    }
    // The screen the dialog chose has its size now: a region that does not fit it is said at
    // once, not after the countdown, and the screen is shown by that size.
    if (regionMode() && services_.capture.desktopChoosesSource()) {
        std::exception_ptr unfitRegion;
        try {
            ShareableContent content = co_await services_.capture.shareableContent(true, true);
            catalogue_.setDisplays(content.displays);
            emit changed();
            planRecording(content);
        } catch (...) {
            unfitRegion = std::current_exception();
        }
        if (unfitRegion || token.isCancelled()) {
            if (unfitRegion && !token.isCancelled())
                failStart(unfitRegion, texts::kStartFailed);
            services_.capture.releaseConfirmedSource();
            if (session_.phase() == Phase::starting)
                setPhase(Phase::idle);
            endStartTask(token);
            co_return;
        }
    }

    if (!settings_.countdownEnabled()) {
        if (token.isCancelled()) {
            setPhase(Phase::idle);
            endStartTask(token);
            co_return;
        }
        co_await begin();
        endStartTask(token);
        co_return;
    }

    setPhase(Phase::countdown);
    int left = kCountdownFrom;
    publish(countdown_, left);
    // The recording is made ready while the countdown runs, so that its first picture follows
    // the countdown's end; nothing is on disk before that end.
    QCoro::Task<std::unique_ptr<PreparedStart>> preparing =
        prepareStart(std::chrono::system_clock::now() + kCountdownFrom * kCountdownStep);
    bool counted = false;
    for (;;) {
        const bool waited = co_await CancellableSleep(kCountdownStep, token, this);
        if (!waited || (left == 1 && token.isCancelled()))
            break;
        if (left == 1) {
            counted = true;
            break;
        }
        --left;
        publish(countdown_, left);
    }
    if (!counted) {
        // Also a cancelled countdown waits for what it prepared, to let go of it.
        ++abandonedPreparations_;
        if (session_.phase() == Phase::countdown)
            setPhase(Phase::idle);
    }
    const QPointer<Recorder> self(this);
    std::unique_ptr<PreparedStart> prepared = co_await preparing;
    if (!counted || !self || token.isCancelled()) {
        co_await releasePrepared(std::move(prepared));
        if (!self)
            co_return;
        if (!counted)
            --abandonedPreparations_;
        if (session_.phase() == Phase::countdown)
            setPhase(Phase::idle);
        endStartTask(token);
        runIdleWaiters();
        co_return;
    }
    co_await begin(std::move(prepared));
    endStartTask(token);
}

QCoro::Task<std::optional<Recorder::FailureReport>> Recorder::checkBeforeCountdown()
{
    try {
        verifyOutputFolderWritableAndSpace(folder_.path(), services_.measureSpace);
    } catch (...) {
        co_return FailureReport{std::current_exception()};
    }
    std::function<void()> checkSystem = settings_.systemSound() ? services_.checkSystemSound : nullptr;
    // The user asked for their voice: a recording without it is a lost take, so a missing or
    // busy input is said now, by its name.
    std::function<void()> checkInput;
    if (settings_.microphone() && services_.makeMicrophone)
        checkInput = [make = services_.makeMicrophone, device = settings_.microphoneDeviceOrDefault()] {
            make(device)->checkServer();
        };
    if (!checkSystem && !checkInput)
        co_return std::nullopt;
    // A sound server that hangs is waited for as long as a start would: off the main thread.
    // Made before the co_await: GCC 12 destroys a lambda's captures twice when the lambda is a
    // temporary inside the awaited expression.
    QFuture<std::exception_ptr> checking = QtConcurrent::run([checkSystem, checkInput] {
        try {
            if (checkSystem)
                checkSystem();
            if (checkInput)
                checkInput();
            return std::exception_ptr();
        } catch (...) {
            return std::current_exception();
        }
    });
    const std::exception_ptr failure = co_await checking;
    if (failure)
        co_return FailureReport{failure};
    co_return std::nullopt;
}

void Recorder::failStart(const std::exception_ptr& failure, const std::string& lead)
{
    setPermissionMissing(causeOf(failure) == FailureCause::permission);
    publish(error_, lead + describe(failure));
}

QCoro::Task<ShareableContent> Recorder::contentWithoutOwnWindows()
{
    ShareableContent content = co_await services_.capture.shareableContent(true, true);
    if (settings_.windowMode() || !services_.ownBundleIdentifier || !services_.workspace.minimisesWindows())
        co_return content;
    const auto showsOwnWindow = [&] {
        return std::any_of(content.windows.begin(), content.windows.end(), [&](const auto& window) {
            return window && window->isOnScreen && window->windowLayer == 0 && window->owningApplication
                && window->owningApplication->bundleIdentifier == *services_.ownBundleIdentifier;
        });
    };
    // The first picture is taken once they are gone.
    const auto deadline = Clock::now() + kOwnWindowsPatience;
    while (showsOwnWindow() && Clock::now() < deadline) {
        co_await QCoro::sleepFor(kOwnWindowsPoll);
        content = co_await services_.capture.shareableContent(true, true);
    }
    co_return content;
}

ContentFilter Recorder::findSource(const ShareableContent& content) const
{
    if (settings_.windowMode()) {
        const auto match = std::find_if(content.windows.begin(), content.windows.end(),
                                        [&](const auto& window) { return window && window->windowID == settings_.windowID(); });
        if (match == content.windows.end())
            throw CaptureFailure(texts::kWindowClosed);
        return ContentFilter::desktopIndependentWindow(*match);
    }

    const auto match = std::find_if(content.displays.begin(), content.displays.end(),
                                    [&](const auto& display) { return display && display->displayID == settings_.displayID(); });
    if (match == content.displays.end())
        throw CaptureFailure(texts::kDisplayGone);
    // Our own windows stay out of a display recording.
    std::vector<std::shared_ptr<const RunningApplication>> ours;
    if (services_.ownBundleIdentifier) {
        for (const auto& application : content.applications) {
            if (application && application->bundleIdentifier == *services_.ownBundleIdentifier)
                ours.push_back(application);
        }
    }
    return ContentFilter::display(*match, std::move(ours), {});
}

QCoro::Task<> Recorder::begin(std::unique_ptr<PreparedStart> prepared)
{
    ownWindowLeaving_ = false;
    setPhase(Phase::starting);  // the window may leave the screen now
    ++recordingNumber_;
    const uint64_t session = recordingNumber_;
    // The folder that is checked is the folder that is written, even if the user picks
    // another one while the content is listed.
    const std::filesystem::path folder = folder_.path();
    std::optional<std::filesystem::path> pending;
    PixelSize size;
    std::exception_ptr failure;

    try {
        verifyOutputFolderWritableAndSpace(folder, services_.measureSpace);
        const ShareableContent content = co_await contentWithoutOwnWindows();

        RecordingPlan plan = planRecording(content);
        plan.folder = folder;
        size = plan.size;

        std::shared_ptr<MovieWriter> writer;
        const bool usesPrepared = prepared && prepared->serves(plan);
        if (usesPrepared) {
            pending = prepared->file;
            writer = prepared->writer;
            stream_ = std::move(prepared->stream);
        } else {
            // The settings or the source changed during the countdown: made anew for them, and
            // what the prepared stream reported is of no concern to the new one.
            co_await releasePrepared(std::move(prepared));
            stopReasonDuringStart_.reset();
            pending = unusedPath(folder, settings_.quality());
            writer = makeWriter(plan, *pending, MovieWriter::Opening::now);
        }
        // Called once on the writer's queue: only posts the stop to the main thread.
        writer->setOnFailure([self = QPointer<Recorder>(this), session](std::exception_ptr error) {
            postToMainThread(self, [session, reason = describe(error)](Recorder& recorder) {
                if (recorder.recordingNumber_ == session)
                    recorder.stopForReason(reason);
            });
        });
        sink_ = writer;
        outputURL_ = pending;
        if (usesPrepared)
            writer->open();  // the file appears now, at the countdown's end
        else
            stream_ = makeStream(plan, writer);
        // The input first: it holds nothing ahead, and what it hears before the first picture
        // waits in the writer.
        if (recordsMicrophone())
            co_await startMicrophone(session);
        if (std::exchange(ownWindowLeaving_, false))
            stream_->followOwnWindowLeaving();
        co_await stream_->startCapture();
    } catch (...) {
        failure = std::current_exception();
    }
    // The capture or the writer failed while this was waiting: what would start is broken.
    if (!failure && stopReasonDuringStart_)
        failure = std::make_exception_ptr(PlatformError(*stopReasonDuringStart_));

    if (failure) {
        co_await releasePrepared(std::move(prepared));
        co_await abandonStart(pending);
        failStart(failure, texts::kStartFailed);
        co_return;
    }
    if (stopRequestedDuringStart_) {
        // A quit arrived while starting: the recording never begins and nothing is said.
        co_await abandonStart(pending);
        co_return;
    }
    enterRecording(size);
}

QCoro::Task<> Recorder::startMicrophone(uint64_t session)
{
    microphoneLost_ = false;
    auto capture = services_.makeMicrophone(settings_.microphoneDeviceOrDefault());
    // The capture delivers until it is stopped, and it is stopped before the writer goes.
    MovieWriter* writer = sink_.get();
    AudioCapture* raw = capture.get();
    QFuture<std::exception_ptr> starting = QtConcurrent::run([raw, writer, meter = meters_.microphoneMeter(),
                                                              self = QPointer<Recorder>(this), session] {
        try {
            raw->start(
                [writer, meter](const SampleBuffer::Ptr& sample) {
                    meter->feed(*sample);
                    writer->queue().async([writer, sample] { writer->appendMicrophone(sample); });
                },
                // An input unplugged or removed: the recording goes on, its track silent from here.
                [self, session](std::exception_ptr) {
                    postToMainThread(self, [session](Recorder& recorder) {
                        if (recorder.recordingNumber_ == session)
                            recorder.microphoneLost_ = true;
                    });
                });
            return std::exception_ptr();
        } catch (...) {
            return std::current_exception();
        }
    });
    const std::exception_ptr failure = co_await starting;
    if (failure)
        std::rethrow_exception(failure);
    microphoneCapture_ = std::move(capture);
}

void Recorder::stopMicrophone()
{
    if (microphoneCapture_)
        microphoneCapture_->stop();
    microphoneCapture_.reset();
}

QCoro::Task<> Recorder::abandonStart(std::optional<std::filesystem::path> pending)
{
    stopMicrophone();
    if (stream_) {
        try {
            co_await stream_->stopCapture();
        } catch (...) {
            // The start failed already; a capture that will not stop is gone with the stream.
        }
    }
    if (sink_)
        sink_->cancel();
    if (pending) {
        std::error_code ignored;
        std::filesystem::remove(*pending, ignored);
    }
    stream_.reset();
    sink_.reset();
    outputURL_.reset();
    stopRequestedDuringStart_ = false;
    stopReasonDuringStart_.reset();
    setPhase(Phase::idle);
}

void Recorder::enterRecording(PixelSize size)
{
    // This recording's clock, size and figures are in place before the phase announces it:
    // whoever reads them at the phase change must not see the previous recording's.
    const auto now = Clock::now();
    startedAt_ = now;
    elapsed_ = 0.0;
    liveFileSizeText_.clear();
    actualSize_ = std::to_string(size.width) + " × " + std::to_string(size.height);
    // The first tick measures the file; the first free-space check comes a full interval in.
    lastDiskCheck_ = now;
    lastSizeCheck_.reset();
    soundMissingAfter_.reset();
    chosenSoundSilent_ = false;
    setPhase(Phase::recording);

    try {
        sleepAssertion_ = services_.power.preventIdleSleep(texts::kPowerAssertionName);
    } catch (...) {
        // Recording matters more than keeping the machine awake; it goes on without one.
        sleepAssertion_.reset();
    }
    noticeBeforeRecording_ = notice_;
    publish(notice_, services_.recordingNotice);

    timer_ = std::make_unique<QTimer>();
    timer_->setInterval(kTickInterval);
    connect(timer_.get(), &QTimer::timeout, this, &Recorder::tick);
    timer_->start();
}

}  // namespace tarvo
