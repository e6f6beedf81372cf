// Stopping and saving, the quit protocol, and the supervision of a running recording.
#include "session/Recorder.h"

#include "platform/Error.h"
#include "session/RecorderTexts.h"
#include "storage/FormatBytes.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>

namespace tarvo {

namespace {

using namespace std::chrono_literals;

constexpr auto kSizeCheckInterval = 1s;  // one stat of the file a second at most
constexpr auto kDiskCheckInterval = 5s;  // one free-space query every five seconds at most
// A sound stream delivers every 10 ms, and a device restart pauses it well under a second: a
// stream open but silent this long has stopped.
constexpr MediaTime kSoundStallPatience = MediaTime::make(2, 1);

double secondsOf(Recorder::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Both are CLOCK_MONOTONIC.
Recorder::Clock::time_point timePointOf(const MediaTime& hostTime)
{
    return Recorder::Clock::time_point(std::chrono::nanoseconds(hostTime.converted(kHostTimescale).value));
}

// The size of a file, or nothing when it cannot be read.
std::optional<int64_t> fileSize(const std::filesystem::path& file)
{
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    if (ec)
        return std::nullopt;
    return static_cast<int64_t>(size);
}

bool endedByUser(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const CaptureEndedByUser&) {
        return true;
    } catch (...) {
        return false;
    }
}

bool wasDeleted(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const FileDeletedError&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

QCoro::Task<> Recorder::stop(std::optional<std::string> reason)
{
    if (!session_.canStop())
        co_return;
    setPhase(Phase::saving);
    timer_.reset();
    plannedStop_.reset();

    // The file ends at this moment, not at the capture's last frame: read before the capture
    // stops. A planned end is where the plan put it, however late the stop came.
    MediaTime end = hostTimeNow();
    if (plannedEnd_ && *plannedEnd_ < end)
        end = *plannedEnd_;
    plannedEnd_.reset();
    // The clock then names the length of the file rather than the moment of the last tick.
    publish(elapsed_, recordedSecondsAt(end));

    if (stream_) {
        try {
            co_await stream_->stopCapture();
            chosenSoundSilent_ = !stream_->heardChosenSound();
        } catch (...) {
            // A reason the system gave first says more than the failed stop.
            if (!reason)
                reason = describe(std::current_exception());
        }
    }

    // Nothing of the input reaches the writer after this.
    stopMicrophone();

    RecordingEnd ending;
    bool failed = false;
    if (sink_) {
        const MovieWriter::FinishResult result = co_await finishFile(end);
        // The file may have been moved or renamed (its folder too) while it was recorded.
        const std::optional<std::filesystem::path> file = sink_->location();
        const auto* counts = std::get_if<MovieWriter::Counts>(&result);
        failed = !counts || !file;
        if (!failed) {
            reportSaved(*counts, file, reason);
            ending.savedNotice = notice_;
        } else if (counts) {
            reportSaveFailed(std::make_exception_ptr(FileDeletedError(texts::kDeletedWhileRecording)), file, false);
        } else {
            reportSaveFailed(std::get<std::exception_ptr>(result), file, sink_->keptWrittenMedia());
        }
        // A saved file, or one that keeps what was written before a failure, is the latest.
        if (file && folder_.latest() == file)
            ending.file = file;
    } else if (reason) {
        publish(error_, texts::kInterrupted + *reason);
    }
    if (reason || failed)
        ending.problem = error_;
    ending.asPlanned = endedAsPlanned_ && !ending.problem;
    schedule_.reset();

    sleepAssertion_.reset();
    stream_.reset();
    sink_.reset();
    outputURL_.reset();
    publish(liveFileSizeText_, std::string());
    emit recordingEnded(ending);
    setPhase(Phase::idle);
}

QCoro::Task<MovieWriter::FinishResult> Recorder::finishFile(MediaTime end)
{
    // The writer reports from its own threads; the answer is taken up on the main thread.
    Delivery<MovieWriter::FinishResult> delivery(this);
    sink_->finish(end, delivery.sender());
    co_return co_await delivery;
}

void Recorder::reportSaved(const MovieWriter::Counts& counts, const std::optional<std::filesystem::path>& file,
                           const std::optional<std::string>& reason)
{
    folder_.setLatest(file);
    emit changed();
    const std::string name = file ? file->filename().string() : std::string(texts::kUnnamedFile);
    publish(notice_, texts::savedNotice(name, clockText(), file ? fileSize(*file) : std::nullopt, counts.dropped,
                                        texts::RecordedAs{settings_.fps(), settings_.quality()},
                                        soundMissingAfter_, microphoneLost_, chosenSoundSilent_)
                         + (lateStartMinutes_ > 0 ? texts::lateStartText(lateStartMinutes_) : std::string())
                         + (endedAsPlanned_ ? texts::kEndedAsPlanned : ""));
    if (reason)
        publish(error_, texts::kInterrupted + *reason);
}

void Recorder::reportSaveFailed(const std::exception_ptr& failure, const std::optional<std::filesystem::path>& file,
                                bool keptWrittenMedia)
{
    if (wasDeleted(failure)) {
        publish(error_, std::string(texts::kDeletedWhileRecording));
    } else if (file && keptWrittenMedia) {
        folder_.setLatest(file);
        publish(error_, texts::keptBeforeFailure(file->filename().string(), describe(failure)));
    } else {
        // An empty file holds nothing worth keeping; one with content stays, even if damaged.
        if (file && fileSize(*file) == 0) {
            std::error_code ignored;
            std::filesystem::remove(*file, ignored);
        }
        publish(error_, texts::kSaveFailed + describe(failure) + texts::kSaveFailedHint);
    }
    publish(notice_, noticeBeforeRecording_);
}

void Recorder::requestStopForTermination(std::function<void()> confirm)
{
    switch (session_.phase()) {
    case Phase::starting:
        if (!choosingSource_) {
            idleWaiters_.push_back(std::move(confirm));
            stopRequestedDuringStart_ = true;
            return;
        }
        // The desktop's dialog is still open: the start is withdrawn like a countdown.
        [[fallthrough]];
    case Phase::idle:
    case Phase::countdown:
    case Phase::scheduled:
        // A start task still listing sources must not begin a recording after the quit.
        if (session_.hasStartTask())
            cancelCountdown();
        // What a cancelled countdown prepared is let go of first.
        idleWaiters_.push_back(std::move(confirm));
        runIdleWaiters();
        return;
    case Phase::recording:
    case Phase::paused:
        idleWaiters_.push_back(std::move(confirm));
        QMetaObject::invokeMethod(this, [this] { stop(); }, Qt::QueuedConnection);
        return;
    case Phase::saving:
        // The running stop ends in idle, which confirms.
        idleWaiters_.push_back(std::move(confirm));
        return;
    }
}

bool Recorder::finishBeforeExit(std::chrono::milliseconds patience)
{
    if (!session_.underWay() || !sink_)
        return false;
    // Shared with the writer's report, which may come after this gave up waiting.
    struct Report {
        std::mutex mutex;
        std::condition_variable arrived;
        std::optional<bool> finished;
    };
    auto report = std::make_shared<Report>();
    sink_->finish(hostTimeNow(), [report](MovieWriter::FinishResult result) {
        std::lock_guard lock(report->mutex);
        report->finished = std::holds_alternative<MovieWriter::Counts>(result);
        report->arrived.notify_all();
    });
    std::unique_lock lock(report->mutex);
    report->arrived.wait_for(lock, patience, [&] { return report->finished.has_value(); });
    return report->finished.value_or(false);
}

void Recorder::stopForReason(std::string reason)
{
    if (session_.phase() == Phase::starting || session_.phase() == Phase::countdown) {
        // The recording about to begin (its stream may be prepared during the countdown) is
        // already broken: begin() fails the start with it.
        if (!stopReasonDuringStart_)
            stopReasonDuringStart_ = std::move(reason);
        return;
    }
    stop(std::move(reason));
}

void Recorder::postStopForReason(std::string reason)
{
    QMetaObject::invokeMethod(
        this, [this, reason = std::move(reason)] { stopForReason(reason); }, Qt::QueuedConnection);
}

void Recorder::streamDidStopWithError(Stream&, std::exception_ptr error)
{
    // On the capture's thread: touch nothing but the session number, post the rest.
    const uint64_t session = recordingNumber_;
    const bool usersStop = endedByUser(error);
    QMetaObject::invokeMethod(
        this,
        [this, session, usersStop, reason = describe(error)] {
            if (recordingNumber_ != session)
                return;
            // The user stopped sharing through the desktop: saved and told as their own stop.
            if (usersStop && session_.underWay())
                stop();
            else
                stopForReason(reason);
        },
        Qt::QueuedConnection);
}

std::optional<Recorder::Clock::time_point> Recorder::clockOrigin() const
{
    if (sink_)
        if (const auto start = sink_->sessionStart())
            return timePointOf(*start);
    return startedAt_;
}

double Recorder::recordedSeconds() const
{
    if (!session_.underWay())
        return 0;
    return recordedSecondsAt(hostTimeNow());
}

double Recorder::recordedSecondsAt(const MediaTime& hostTime) const
{
    // The writer knows the paused time once it has the file's first picture.
    if (sink_ && sink_->sessionStart())
        return sink_->recordedSeconds(hostTime);
    const auto origin = clockOrigin();
    return origin ? std::max(0.0, secondsOf(timePointOf(hostTime) - *origin)) : 0.0;
}

void Recorder::tick()
{
    if (!session_.underWay() || !startedAt_)
        return;
    const auto now = Clock::now();
    publish(elapsed_, recordedSeconds());

    // Where the file is now: it may have been moved, or its folder renamed.
    const std::optional<std::filesystem::path> file = sink_ ? sink_->location() : outputURL_;
    if (sink_ && !file) {
        // Deleted: nothing recorded from here on could be saved. The stop's finish fails on
        // the deleted file and says so.
        postStopForReason(texts::kDeletedWhileRecording);
        return;
    }
    if (!lastSizeCheck_ || now - *lastSizeCheck_ >= kSizeCheckInterval) {
        lastSizeCheck_ = now;
        const auto size = file ? fileSize(*file) : std::nullopt;
        if (size && *size >= 1)
            publish(liveFileSizeText_, formatBytes(*size));
    }

    // A sound stream that stays open but delivers nothing (its server lost its session
    // manager, say) raises no error: the file goes on with silence, and the notice says so.
    if (sink_ && !soundMissingAfter_)
        if (const auto since = sink_->soundMissingSince(hostTimeNow(), kSoundStallPatience))
            soundMissingAfter_ = recordedSecondsAt(*since);

    if (!lastDiskCheck_ || now - *lastDiskCheck_ >= kDiskCheckInterval) {
        lastDiskCheck_ = now;
        // The volume that fills up is the one holding the file, even if another folder has
        // been chosen for the next recording meanwhile.
        const std::filesystem::path watched = file ? file->parent_path() : folder_.path();
        const auto free = services_.measureSpace(watched);
        if (free && *free < kMinimumFreeBytesWhileRecording)
            postStopForReason(texts::kLowSpaceReason);
    }
}

}  // namespace tarvo
