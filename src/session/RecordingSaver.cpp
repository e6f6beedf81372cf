#include "session/RecordingSaver.h"

#include "platform/Error.h"
#include "session/Recorder.h"
#include "session/RecorderTexts.h"
#include "storage/DiskSpace.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>

namespace tarvo {

namespace {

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

QCoro::Task<> RecordingSaver::stop(std::optional<std::string> reason)
{
    Recorder& recorder = recorder_;
    if (!recorder.session_.canStop())
        co_return;
    recorder.setPhase(Phase::saving);
    recorder.supervisor_.stopTicking();
    recorder.plannedStop_.reset();

    // The file ends at this moment, not at the capture's last frame: read before the capture
    // stops. A planned end is where the plan put it, however late the stop came.
    MediaTime end = hostTimeNow();
    if (recorder.plannedEnd_ && *recorder.plannedEnd_ < end)
        end = *recorder.plannedEnd_;
    recorder.plannedEnd_.reset();
    // The clock then names the length of the file rather than the moment of the last tick.
    recorder.supervisor_.endClockAt(end);

    bool chosenSoundSilent = false;
    if (recorder.stream_) {
        try {
            co_await recorder.stream_->stopCapture();
            chosenSoundSilent = !recorder.stream_->heardChosenSound();
        } catch (...) {
            // A reason the system gave first says more than the failed stop.
            if (!reason)
                reason = describe(std::current_exception());
        }
    }

    // Nothing of the input reaches the writer after this.
    recorder.stopMicrophone();

    RecordingEnd ending;
    bool failed = false;
    if (recorder.sink_) {
        const MovieWriter::FinishResult result = co_await finishFile(end);
        // The file may have been moved or renamed (its folder too) while it was recorded.
        const std::optional<std::filesystem::path> file = recorder.sink_->location();
        const auto* counts = std::get_if<MovieWriter::Counts>(&result);
        failed = !counts || !file;
        if (!failed) {
            reportSaved(*counts, file, reason, chosenSoundSilent);
            ending.savedNotice = recorder.notice_;
        } else if (counts) {
            reportSaveFailed(std::make_exception_ptr(FileDeletedError(texts::kDeletedWhileRecording)), file, false);
        } else {
            reportSaveFailed(std::get<std::exception_ptr>(result), file, recorder.sink_->keptWrittenMedia());
        }
        // A saved file, or one that keeps what was written before a failure, is the latest.
        if (file && recorder.folder_.latest() == file)
            ending.file = file;
    } else if (reason) {
        recorder.publish(recorder.error_, texts::kInterrupted + *reason);
    }
    if (reason || failed)
        ending.problem = recorder.error_;
    ending.asPlanned = recorder.endedAsPlanned_ && !ending.problem;
    recorder.schedule_.reset();

    recorder.sleepAssertion_.reset();
    recorder.stream_.reset();
    recorder.sink_.reset();
    recorder.outputURL_.reset();
    recorder.supervisor_.clearFileSize();
    emit recorder.recordingEnded(ending);
    recorder.setPhase(Phase::idle);
}

QCoro::Task<MovieWriter::FinishResult> RecordingSaver::finishFile(MediaTime end)
{
    // The writer reports from its own threads; the answer is taken up on the main thread.
    Delivery<MovieWriter::FinishResult> delivery(&recorder_);
    recorder_.sink_->finish(end, delivery.sender());
    co_return co_await delivery;
}

void RecordingSaver::reportSaved(const MovieWriter::Counts& counts, const std::optional<std::filesystem::path>& file,
                                 const std::optional<std::string>& reason, bool chosenSoundSilent)
{
    Recorder& recorder = recorder_;
    recorder.folder_.setLatest(file);
    emit recorder.changed();
    const std::string name = file ? file->filename().string() : std::string(texts::kUnnamedFile);
    const RecordingSettings& settings = recorder.settings_;
    recorder.publish(recorder.notice_,
                     texts::savedNotice(name, recorder.clockText(), file ? fileSize(*file) : std::nullopt,
                                        counts.dropped, texts::RecordedAs{settings.fps(), settings.quality()},
                                        recorder.supervisor_.soundMissingAfter(), recorder.microphoneLost_,
                                        chosenSoundSilent)
                         + (recorder.lateStartMinutes_ > 0 ? texts::lateStartText(recorder.lateStartMinutes_) : std::string())
                         + (recorder.endedAsPlanned_ ? texts::kEndedAsPlanned : ""));
    if (reason)
        recorder.publish(recorder.error_, texts::kInterrupted + *reason);
}

void RecordingSaver::reportSaveFailed(const std::exception_ptr& failure,
                                      const std::optional<std::filesystem::path>& file, bool keptWrittenMedia)
{
    Recorder& recorder = recorder_;
    if (wasDeleted(failure)) {
        recorder.publish(recorder.error_, std::string(texts::kDeletedWhileRecording));
    } else if (file && keptWrittenMedia) {
        recorder.folder_.setLatest(file);
        recorder.publish(recorder.error_, texts::keptBeforeFailure(file->filename().string(), describe(failure)));
    } else {
        // An empty file holds nothing worth keeping; one with content stays, even if damaged.
        if (file && fileSize(*file) == 0) {
            std::error_code ignored;
            std::filesystem::remove(*file, ignored);
        }
        recorder.publish(recorder.error_, texts::kSaveFailed + describe(failure) + texts::kSaveFailedHint);
    }
    recorder.publish(recorder.notice_, recorder.noticeBeforeRecording_);
}

void RecordingSaver::requestStopForTermination(std::function<void()> confirm)
{
    Recorder& recorder = recorder_;
    switch (recorder.session_.phase()) {
    case Phase::starting:
        if (!recorder.starter_.choosingSource()) {
            recorder.idleWaiters_.push_back(std::move(confirm));
            recorder.starter_.withdrawWhenStarted();
            return;
        }
        // The desktop's dialog is still open: the start is withdrawn like a countdown.
        [[fallthrough]];
    case Phase::idle:
    case Phase::countdown:
    case Phase::scheduled:
        // A start task still listing sources must not begin a recording after the quit.
        if (recorder.session_.hasStartTask())
            recorder.cancelCountdown();
        // What a cancelled countdown prepared is let go of first.
        recorder.idleWaiters_.push_back(std::move(confirm));
        recorder.runIdleWaiters();
        return;
    case Phase::recording:
    case Phase::paused:
        recorder.idleWaiters_.push_back(std::move(confirm));
        QMetaObject::invokeMethod(&recorder, [&recorder] { recorder.stop(); }, Qt::QueuedConnection);
        return;
    case Phase::saving:
        // The running stop ends in idle, which confirms.
        recorder.idleWaiters_.push_back(std::move(confirm));
        return;
    }
}

bool RecordingSaver::finishBeforeExit(std::chrono::milliseconds patience)
{
    if (!recorder_.session_.underWay() || !recorder_.sink_)
        return false;
    // Shared with the writer's report, which may come after this gave up waiting.
    struct Report {
        std::mutex mutex;
        std::condition_variable arrived;
        std::optional<bool> finished;
    };
    auto report = std::make_shared<Report>();
    recorder_.sink_->finish(hostTimeNow(), [report](MovieWriter::FinishResult result) {
        std::lock_guard lock(report->mutex);
        report->finished = std::holds_alternative<MovieWriter::Counts>(result);
        report->arrived.notify_all();
    });
    std::unique_lock lock(report->mutex);
    report->arrived.wait_for(lock, patience, [&] { return report->finished.has_value(); });
    return report->finished.value_or(false);
}

}  // namespace tarvo
