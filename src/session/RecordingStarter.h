#pragma once

#include "platform/CaptureService.h"
#include "platform/WallClock.h"
#include "session/MainThreadAwait.h"
#include "session/RecordingPreparer.h"

#include <QCoroTask>
#include <QTimer>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tarvo {

class Recorder;

// Starting a recording: the start task that finds the source, checks what can fail, lets the
// desktop's dialog choose, counts down while the recording is made ready (RecordingPreparer)
// and begins it; and the withdrawal of a start. A part of the recorder, which it works on.
class RecordingStarter {
public:
    explicit RecordingStarter(Recorder& recorder) : recorder_(recorder), preparer_(recorder) {}

    // Recorder::start and Recorder::cancelCountdown.
    void start();
    void cancelCountdown();

    int countdown() const { return countdown_; }
    // While scheduled: when the recording will start, and the seconds until then.
    const std::optional<WallClock::TimePoint>& scheduledStart() const { return scheduledStart_; }
    double secondsToStart() const;
    // Starting, and the desktop's own dialog is choosing the source: nothing is captured yet.
    bool choosingSource() const { return choosingSource_; }
    // Cancelled countdowns still letting go of what they prepared.
    int abandonedPreparations() const { return abandonedPreparations_; }
    // The window takes itself off the screen as the recording starts (Recorder::ownWindowLeaves).
    void ownWindowLeaves() { ownWindowLeaving_ = true; }
    // A quit arrived while starting: the recording never begins and nothing is said.
    void withdrawWhenStarted() { stopRequestedDuringStart_ = true; }
    // A failure of the writer or the capture reported while starting: the recording it would
    // start is already broken, so the start fails with the first such reason.
    void failWhenStarted(std::string reason)
    {
        if (!stopReasonDuringStart_)
            stopReasonDuringStart_ = std::move(reason);
    }

private:
    QCoro::Task<> runStartTask(CancelToken token);
    // What can fail before the countdown as well as after it: the folder and the sound server.
    struct FailureReport {
        std::exception_ptr failure;
    };
    QCoro::Task<std::optional<FailureReport>> checkBeforeCountdown();
    // In `scheduled` until the schedule's start, the machine kept awake meanwhile, then the
    // recording begins; a cancel or a failed check ends it in idle.
    QCoro::Task<> runScheduledStart(CancelToken token);
    void enterScheduled(WallClock::TimePoint at);
    // `starts`: the recording begins now; else the schedule is withdrawn and idle again.
    void leaveScheduled(bool starts);
    void failStart(const std::exception_ptr& failure, const std::string& lead);
    void endStartTask(const CancelToken& token);
    QCoro::Task<> begin(std::unique_ptr<PreparedStart> prepared = nullptr);
    // The content a recording starts from: for a display, once the windows of this application
    // that get out of its way (by minimising as the phase says) are off the screen, or after a
    // short while.
    QCoro::Task<ShareableContent> contentWithoutOwnWindows();
    void enterRecording(PixelSize size);
    QCoro::Task<> abandonStart(std::optional<std::filesystem::path> pending);
    // Starts the input into the writer, off the main thread; throws what its start throws.
    QCoro::Task<> startMicrophone(uint64_t session);

    Recorder& recorder_;
    RecordingPreparer preparer_;
    // Published.
    int countdown_ = 3;
    bool choosingSource_ = false;

    bool stopRequestedDuringStart_ = false;
    int abandonedPreparations_ = 0;
    std::optional<std::string> stopReasonDuringStart_;
    // Scheduled: when, the way to end the wait early, and the tick that shows the time left.
    std::optional<WallClock::TimePoint> scheduledStart_;
    std::function<void()> startScheduledNow_;
    bool startNowAsked_ = false;
    std::unique_ptr<QTimer> scheduleTicker_;
    bool ownWindowLeaving_ = false;
    // The last begin() reached the recording phase.
    bool enteredRecording_ = false;
};

}  // namespace tarvo
