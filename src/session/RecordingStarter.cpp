#include "session/RecordingStarter.h"

#include "platform/CaptureFailure.h"
#include "platform/Error.h"
#include "session/Recorder.h"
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
using Clock = std::chrono::steady_clock;

constexpr auto kCountdownStep = 1000ms;
constexpr int kCountdownFrom = 3;
// A scheduled start's time left is shown to the second.
constexpr auto kScheduleTick = 250ms;
// A scheduled recording is made ready this long before its time: a countdown's length.
constexpr auto kPreparedAhead = 3s;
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

void RecordingStarter::start()
{
    RecordingSession& session = recorder_.session_;
    if (session.canStartNow()) {
        startNowAsked_ = true;
        if (startScheduledNow_)
            startScheduledNow_();
        return;
    }
    if (!session.canStart())
        return;
    recorder_.publish(recorder_.error_, std::nullopt);
    try {
        recorder_.schedule_ = scheduleOf(recorder_.settings_.timing(), recorder_.services_.clock.now());
    } catch (const TimingRefused& refused) {
        recorder_.schedule_.reset();
        recorder_.publish(recorder_.error_, std::string(refused.what()));
        return;
    }
    recorder_.endedAsPlanned_ = false;
    recorder_.lateStartMinutes_ = 0;
    stopRequestedDuringStart_ = false;
    stopReasonDuringStart_.reset();
    const CancelToken token;
    recorder_.session_.beginStartTask(token);
    // Runs until its first wait and then on by itself; it ends the session's start task when
    // it ends.
    runStartTask(token);
}

void RecordingStarter::cancelCountdown()
{
    // The task's pending wait ends inside cancel(), so the task has already returned the
    // phase to idle when this goes on.
    if (auto task = recorder_.session_.takeStartTask()) {
        task->cancel();
        // A stream that already took the source keeps it; one still waiting lets it go.
        recorder_.services_.capture.releaseConfirmedSource();
    }
    const Phase phase = recorder_.session_.phase();
    if (phase == Phase::countdown || phase == Phase::scheduled || choosingSource_)
        recorder_.setPhase(Phase::idle);
}

double RecordingStarter::secondsToStart() const
{
    if (recorder_.session_.phase() != Phase::scheduled || !scheduledStart_)
        return 0;
    return std::max(0.0, std::chrono::duration<double>(*scheduledStart_ - recorder_.services_.clock.now()).count());
}

void RecordingStarter::enterScheduled(WallClock::TimePoint at)
{
    Recorder& r = recorder_;
    scheduledStart_ = at;
    startNowAsked_ = false;
    r.noticeBeforeRecording_ = r.notice_;
    r.notice_ = texts::scheduledNotice(at, r.services_.clock.now());
    r.setPhase(Phase::scheduled);
    // The user is away: an idle sleep would sleep through the start.
    try {
        r.sleepAssertion_ = r.services_.power.preventIdleSleep(texts::kPowerAssertionName);
    } catch (...) {
        r.sleepAssertion_.reset();
    }
    // The time left is shown counting down.
    scheduleTicker_ = std::make_unique<QTimer>();
    scheduleTicker_->setInterval(kScheduleTick);
    QObject::connect(scheduleTicker_.get(), &QTimer::timeout, &r, [&r] { emit r.changed(); });
    scheduleTicker_->start();
}

void RecordingStarter::leaveScheduled(bool starts)
{
    Recorder& r = recorder_;
    scheduleTicker_.reset();
    startNowAsked_ = false;
    startScheduledNow_ = nullptr;
    if (starts) {
        // Late when the machine slept through the time (a start asked for early is not late).
        const auto late = std::chrono::duration_cast<std::chrono::minutes>(r.services_.clock.now() - *scheduledStart_);
        r.lateStartMinutes_ = late.count() > 0 ? static_cast<int>(late.count()) : 0;
    } else {
        r.sleepAssertion_.reset();
        r.notice_ = r.noticeBeforeRecording_;
        if (r.session_.phase() == Phase::scheduled)
            r.setPhase(Phase::idle);
        else
            emit r.changed();
    }
    scheduledStart_.reset();
}

QCoro::Task<> RecordingStarter::runScheduledStart(CancelToken token)
{
    Recorder& r = recorder_;
    const WallClock::TimePoint at = *r.schedule_->start;
    enterScheduled(at);
    const QPointer<Recorder> self(&r);
    // Until a few seconds before the time; then the recording is made ready as a countdown
    // makes it, so that its first picture is taken at the time and not an encoder's opening
    // later. Nothing is on disk before the time.
    const WallClock::TimePoint readyAt = at - kPreparedAhead;
    bool due = true;
    if (r.services_.clock.now() < readyAt)
        due = co_await CancellableAlarm(r.services_.clock, readyAt, token, &r, &startScheduledNow_);
    if (!self)
        co_return;
    if (!due || token.isCancelled()) {
        leaveScheduled(false);
        endStartTask(token);
        co_return;
    }
    // What was fine when it was set may not be now: the folder, the sound server.
    if (const std::optional<FailureReport> unfit = co_await checkBeforeCountdown()) {
        if (!self)
            co_return;
        leaveScheduled(false);
        if (!token.isCancelled()) {
            failStart(unfit->failure, texts::kStartFailed);
            emit r.scheduledStartFailed(*r.error_);
            r.services_.capture.releaseConfirmedSource();
        }
        endStartTask(token);
        co_return;
    }
    std::unique_ptr<PreparedStart> prepared;
    if (!startNowAsked_ && !token.isCancelled()) {
        QCoro::Task<std::unique_ptr<PreparedStart>> preparing = preparer_.prepareStart(at);
        if (r.services_.clock.now() < at)
            due = co_await CancellableAlarm(r.services_.clock, at, token, &r, &startScheduledNow_);
        if (!due) {
            // A cancelled schedule waits for what it prepared, to let go of it.
            ++abandonedPreparations_;
            leaveScheduled(false);
        }
        prepared = co_await preparing;
        if (!due || !self || token.isCancelled()) {
            co_await RecordingPreparer::releasePrepared(std::move(prepared));
            if (!self)
                co_return;
            if (!due)
                --abandonedPreparations_;
            else
                leaveScheduled(false);
            endStartTask(token);
            r.runIdleWaiters();
            co_return;
        }
    }
    leaveScheduled(true);
    enteredRecording_ = false;
    co_await begin(std::move(prepared));
    if (!self)
        co_return;
    if (!enteredRecording_) {
        // No recording came of it: the machine may sleep again, and the user, who is away,
        // is told where they will see it.
        r.sleepAssertion_.reset();
        if (r.error_)
            emit r.scheduledStartFailed(*r.error_);
    }
    endStartTask(token);
}

void RecordingStarter::endStartTask(const CancelToken& token)
{
    // Told: the menu offers a start again once the task is over.
    if (recorder_.session_.endStartTask(token))
        emit recorder_.changed();
}

QCoro::Task<> RecordingStarter::runStartTask(CancelToken token)
{
    RecorderServices& services = recorder_.services_;
    const RecordingSettings& settings = recorder_.settings_;
    if (recorder_.catalogue_.displays().empty()) {
        co_await recorder_.loadSources();
        // Cancelled meanwhile (by the user or a quit): the start is withdrawn, and a newer
        // start may already own the session.
        if (token.isCancelled()) {
            endStartTask(token);
            co_return;
        }
    }

    const bool found =
        settings.windowMode() ? recorder_.selectedWindow() != nullptr : recorder_.selectedDisplay() != nullptr;
    if (!found) {
        // A message the listing has just set says more; it stays.
        if (!recorder_.error_)
            recorder_.publish(recorder_.error_,
                              std::string(settings.windowMode() ? texts::kNoWindow : texts::kNoDisplay));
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
    if (services.capture.desktopChoosesSource()) {
        choosingSource_ = true;
        recorder_.setPhase(Phase::starting);
    }
    try {
        co_await services.capture.confirmSource(
            SourceRequest{settings.windowMode(), settings.cursor(), settings.fps()});
    } catch (...) {
        declined = std::current_exception();
    }
    choosingSource_ = false;
    if (declined || token.isCancelled()) {
        if (declined)
            failStart(declined, "");
        else
            services.capture.releaseConfirmedSource();  // chosen after the start was withdrawn
        if (recorder_.session_.phase() == Phase::starting)
            recorder_.setPhase(Phase::idle);
        endStartTask(token);
        co_return;
    }
    // The screen the dialog chose has its size now: a region that does not fit it is said at
    // once, not after the countdown, and the screen is shown by that size.
    if (recorder_.regionMode() && services.capture.desktopChoosesSource()) {
        std::exception_ptr unfitRegion;
        try {
            ShareableContent content = co_await services.capture.shareableContent(true, true);
            recorder_.catalogue_.setDisplays(content.displays);
            emit recorder_.changed();
            preparer_.planRecording(content);
        } catch (...) {
            unfitRegion = std::current_exception();
        }
        if (unfitRegion || token.isCancelled()) {
            if (unfitRegion && !token.isCancelled())
                failStart(unfitRegion, texts::kStartFailed);
            services.capture.releaseConfirmedSource();
            if (recorder_.session_.phase() == Phase::starting)
                recorder_.setPhase(Phase::idle);
            endStartTask(token);
            co_return;
        }
    }

    if (recorder_.schedule_ && recorder_.schedule_->start) {
        // No countdown after a schedule: the user is not there to see it.
        co_await runScheduledStart(token);
        co_return;
    }

    if (!settings.countdownEnabled()) {
        if (token.isCancelled()) {
            recorder_.setPhase(Phase::idle);
            endStartTask(token);
            co_return;
        }
        co_await begin();
        endStartTask(token);
        co_return;
    }

    recorder_.setPhase(Phase::countdown);
    int left = kCountdownFrom;
    recorder_.publish(countdown_, left);
    // The recording is made ready while the countdown runs, so that its first picture follows
    // the countdown's end; nothing is on disk before that end.
    QCoro::Task<std::unique_ptr<PreparedStart>> preparing =
        preparer_.prepareStart(std::chrono::system_clock::now() + kCountdownFrom * kCountdownStep);
    bool counted = false;
    for (;;) {
        const bool waited = co_await CancellableSleep(kCountdownStep, token, &recorder_);
        if (!waited || (left == 1 && token.isCancelled()))
            break;
        if (left == 1) {
            counted = true;
            break;
        }
        --left;
        recorder_.publish(countdown_, left);
    }
    if (!counted) {
        // Also a cancelled countdown waits for what it prepared, to let go of it.
        ++abandonedPreparations_;
        if (recorder_.session_.phase() == Phase::countdown)
            recorder_.setPhase(Phase::idle);
    }
    const QPointer<Recorder> self(&recorder_);
    std::unique_ptr<PreparedStart> prepared = co_await preparing;
    if (!counted || !self || token.isCancelled()) {
        co_await RecordingPreparer::releasePrepared(std::move(prepared));
        if (!self)
            co_return;
        if (!counted)
            --abandonedPreparations_;
        if (recorder_.session_.phase() == Phase::countdown)
            recorder_.setPhase(Phase::idle);
        endStartTask(token);
        recorder_.runIdleWaiters();
        co_return;
    }
    co_await begin(std::move(prepared));
    endStartTask(token);
}

QCoro::Task<std::optional<RecordingStarter::FailureReport>> RecordingStarter::checkBeforeCountdown()
{
    RecorderServices& services = recorder_.services_;
    const RecordingSettings& settings = recorder_.settings_;
    try {
        verifyOutputFolderWritableAndSpace(recorder_.folder_.path(), services.measureSpace);
    } catch (...) {
        co_return FailureReport{std::current_exception()};
    }
    std::function<void()> checkSystem = settings.systemSound() ? services.checkSystemSound : nullptr;
    // The user asked for their voice: a recording without it is a lost take, so a missing or
    // busy input is said now, by its name.
    std::function<void()> checkInput;
    if (settings.microphone() && services.makeMicrophone)
        checkInput = [make = services.makeMicrophone, device = settings.microphoneDeviceOrDefault()] {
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

void RecordingStarter::failStart(const std::exception_ptr& failure, const std::string& lead)
{
    recorder_.setPermissionMissing(causeOf(failure) == FailureCause::permission);
    recorder_.publish(recorder_.error_, lead + describe(failure));
}

QCoro::Task<ShareableContent> RecordingStarter::contentWithoutOwnWindows()
{
    RecorderServices& services = recorder_.services_;
    const RecordingSettings& settings = recorder_.settings_;
    ShareableContent content = co_await services.capture.shareableContent(true, true);
    if (settings.windowMode() || !services.ownBundleIdentifier || !services.workspace.minimisesWindows())
        co_return content;
    const auto showsOwnWindow = [&] {
        return std::any_of(content.windows.begin(), content.windows.end(), [&](const auto& window) {
            return window && window->isOnScreen && window->windowLayer == 0 && window->owningApplication
                && window->owningApplication->bundleIdentifier == *services.ownBundleIdentifier;
        });
    };
    // The first picture is taken once they are gone.
    const auto deadline = Clock::now() + kOwnWindowsPatience;
    while (showsOwnWindow() && Clock::now() < deadline) {
        co_await QCoro::sleepFor(kOwnWindowsPoll);
        content = co_await services.capture.shareableContent(true, true);
    }
    co_return content;
}

QCoro::Task<> RecordingStarter::begin(std::unique_ptr<PreparedStart> prepared)
{
    RecorderServices& services = recorder_.services_;
    const RecordingSettings& settings = recorder_.settings_;
    ownWindowLeaving_ = false;
    recorder_.setPhase(Phase::starting);  // the window may leave the screen now
    ++recorder_.recordingNumber_;
    const uint64_t session = recorder_.recordingNumber_;
    // The folder that is checked is the folder that is written, even if the user picks
    // another one while the content is listed.
    const std::filesystem::path folder = recorder_.folder_.path();
    std::optional<std::filesystem::path> pending;
    PixelSize size;
    std::exception_ptr failure;

    try {
        verifyOutputFolderWritableAndSpace(folder, services.measureSpace);
        const ShareableContent content = co_await contentWithoutOwnWindows();

        RecordingPlan plan = preparer_.planRecording(content);
        plan.folder = folder;
        size = plan.size;

        std::shared_ptr<MovieWriter> writer;
        const bool usesPrepared = prepared && prepared->serves(plan);
        if (usesPrepared) {
            pending = prepared->file;
            writer = prepared->writer;
            recorder_.stream_ = std::move(prepared->stream);
        } else {
            // The settings or the source changed during the countdown: made anew for them, and
            // what the prepared stream reported is of no concern to the new one.
            co_await RecordingPreparer::releasePrepared(std::move(prepared));
            stopReasonDuringStart_.reset();
            pending = unusedPath(folder, settings.quality());
            writer = RecordingPreparer::makeWriter(plan, *pending, recorder_.services_.movie, MovieWriter::Opening::now);
        }
        // Called once on the writer's queue: only posts the stop to the main thread.
        writer->setOnFailure([self = QPointer<Recorder>(&recorder_), session](std::exception_ptr error) {
            postToMainThread(self, [session, reason = describe(error)](Recorder& recorder) {
                if (recorder.recordingNumber_ == session)
                    recorder.supervisor_.stopForReason(reason);
            });
        });
        recorder_.sink_ = writer;
        recorder_.outputURL_ = pending;
        if (usesPrepared)
            writer->open();  // the file appears now, at the countdown's end
        else
            recorder_.stream_ = preparer_.makeStream(plan, writer);
        // The input first: it holds nothing ahead, and what it hears before the first picture
        // waits in the writer.
        if (recorder_.recordsMicrophone())
            co_await startMicrophone(session);
        if (std::exchange(ownWindowLeaving_, false))
            recorder_.stream_->followOwnWindowLeaving();
        co_await recorder_.stream_->startCapture();
    } catch (...) {
        failure = std::current_exception();
    }
    // The capture or the writer failed while this was waiting: what would start is broken.
    if (!failure && stopReasonDuringStart_)
        failure = std::make_exception_ptr(PlatformError(*stopReasonDuringStart_));

    if (failure) {
        co_await RecordingPreparer::releasePrepared(std::move(prepared));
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

QCoro::Task<> RecordingStarter::startMicrophone(uint64_t session)
{
    RecorderServices& services = recorder_.services_;
    const RecordingSettings& settings = recorder_.settings_;
    recorder_.microphoneLost_ = false;
    auto capture = services.makeMicrophone(settings.microphoneDeviceOrDefault());
    // The capture delivers until it is stopped, and it is stopped before the writer goes.
    MovieWriter* writer = recorder_.sink_.get();
    AudioCapture* raw = capture.get();
    QFuture<std::exception_ptr> starting = QtConcurrent::run([raw, writer, meter = recorder_.meters_.microphoneMeter(),
                                                              self = QPointer<Recorder>(&recorder_), session] {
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
    recorder_.microphoneCapture_ = std::move(capture);
    if (recorder_.session_.canResume())
        recorder_.microphoneCapture_->setPaused(true);  // paused while the input started
}

QCoro::Task<> RecordingStarter::abandonStart(std::optional<std::filesystem::path> pending)
{
    recorder_.stopMicrophone();
    if (recorder_.stream_) {
        try {
            co_await recorder_.stream_->stopCapture();
        } catch (...) {
            // The start failed already; a capture that will not stop is gone with the stream.
        }
    }
    if (recorder_.sink_)
        recorder_.sink_->cancel();
    if (pending) {
        std::error_code ignored;
        std::filesystem::remove(*pending, ignored);
    }
    recorder_.stream_.reset();
    recorder_.sink_.reset();
    recorder_.outputURL_.reset();
    stopRequestedDuringStart_ = false;
    stopReasonDuringStart_.reset();
    recorder_.setPhase(Phase::idle);
}

void RecordingStarter::enterRecording(PixelSize size)
{
    // This recording's clock, size and figures are in place before the phase announces it:
    // whoever reads them at the phase change must not see the previous recording's.
    recorder_.supervisor_.reset();
    recorder_.actualSize_ = std::to_string(size.width) + " × " + std::to_string(size.height);
    recorder_.setPhase(Phase::recording);

    try {
        recorder_.sleepAssertion_ = recorder_.services_.power.preventIdleSleep(texts::kPowerAssertionName);
    } catch (...) {
        // Recording matters more than keeping the machine awake; it goes on without one.
        recorder_.sleepAssertion_.reset();
    }
    recorder_.noticeBeforeRecording_ = recorder_.notice_;
    recorder_.publish(recorder_.notice_, recorder_.services_.recordingNotice);

    recorder_.supervisor_.startTicking();
    enteredRecording_ = true;

    Recorder& r = recorder_;
    if (r.schedule_ && r.schedule_->stops()) {
        // Posted: the stop destroys the planned stop, which must not happen inside its call.
        r.plannedStop_ = std::make_unique<PlannedStop>(
            *r.schedule_, r.services_.clock, [&r] { return r.recordedSeconds(); },
            [&r](double secondsLate) {
                const MediaTime plannedEnd =
                    hostTimeNow() - MediaTime::make(static_cast<int64_t>(secondsLate * 1e9), kHostTimescale);
                QMetaObject::invokeMethod(
                    &r,
                    [&r, plannedEnd] {
                        if (!r.session_.canStop())
                            return;
                        r.endedAsPlanned_ = true;
                        r.plannedEnd_ = plannedEnd;
                        r.stop();
                    },
                    Qt::QueuedConnection);
            });
    }
}

}  // namespace tarvo
