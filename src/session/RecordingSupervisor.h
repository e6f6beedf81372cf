#pragma once

#include "platform/MediaTime.h"

#include <QTimer>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace tarvo {

class Recorder;
class Stream;

// Watches the recording under way: its clock, the size of its file, the free space of the
// volume it fills, the system sound that stops arriving, and the failures the writer and the
// capture report, which stop it. A part of the recorder, which it works on.
class RecordingSupervisor {
public:
    using Clock = std::chrono::steady_clock;

    explicit RecordingSupervisor(Recorder& recorder) : recorder_(recorder) {}

    // Seconds of the clock as last published.
    double elapsed() const { return elapsed_; }
    const std::string& liveFileSizeText() const { return liveFileSizeText_; }
    // Seconds into the recording from which the system sound stopped arriving, once noticed.
    const std::optional<double>& soundMissingAfter() const { return soundMissingAfter_; }

    // A new recording's clock and figures, in place before its phase announces it.
    void reset();
    // The clock and the checks run from now until stopTicking().
    void startTicking();
    void stopTicking() { timer_.reset(); }
    // The clock's last figure: the file's length at `end`, or now while paused.
    void endClockAt(const MediaTime& end);
    void freezeClock();
    void clearFileSize();

    // Seconds recorded so far, fresh rather than as of the last tick (Recorder::recordedSeconds).
    double recordedSeconds() const;

    // The system stops the recording for `reason`; a recording still starting fails with it.
    void stopForReason(std::string reason);
    // The capture stopped by itself; called on a thread of the capture service.
    void streamDidStopWithError(Stream& stream, std::exception_ptr error);

private:
    void postStopForReason(std::string reason);
    void tick();
    // Where the clock starts: the file's first picture once the writer has it, else the moment
    // the capture started. The file and the clock then have one length.
    std::optional<Clock::time_point> clockOrigin() const;
    // The file's length at a moment on the host clock, less the paused time.
    double recordedSecondsAt(const MediaTime& hostTime) const;

    Recorder& recorder_;
    // Published.
    double elapsed_ = 0;
    std::string liveFileSizeText_;

    std::unique_ptr<QTimer> timer_;
    std::optional<Clock::time_point> startedAt_;
    std::optional<Clock::time_point> lastDiskCheck_;  // none: the distant past, a check is due
    std::optional<Clock::time_point> lastSizeCheck_;
    std::optional<double> soundMissingAfter_;
};

}  // namespace tarvo
