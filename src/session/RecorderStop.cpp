// Stopping and saving, and the quit protocol.
#include "session/Recorder.h"

#include "platform/Error.h"
#include "session/RecorderTexts.h"
#include "storage/DiskSpace.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>

namespace tarvo {

namespace {

using namespace std::chrono_literals;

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
    supervisor_.stopTicking();

    // The file ends at this moment, not at the capture's last frame: read before the capture stops.
    const MediaTime end = hostTimeNow();
    // The clock then names the length of the file rather than the moment of the last tick.
    supervisor_.endClockAt(end);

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

    sleepAssertion_.reset();
    stream_.reset();
    sink_.reset();
    outputURL_.reset();
    supervisor_.clearFileSize();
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
                                        supervisor_.soundMissingAfter(), microphoneLost_, chosenSoundSilent_));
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

}  // namespace tarvo
