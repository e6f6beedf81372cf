#include "session/RecordingSupervisor.h"

#include "platform/Error.h"
#include "session/Recorder.h"
#include "session/RecorderTexts.h"
#include "storage/DiskSpace.h"
#include "storage/FormatBytes.h"
#include "storage/OutputFolder.h"

#include <algorithm>

namespace tarvo {

namespace {

using namespace std::chrono_literals;

constexpr auto kTickInterval = 250ms;    // the clock and the checks run four times a second
constexpr auto kSizeCheckInterval = 1s;  // one stat of the file a second at most
constexpr auto kDiskCheckInterval = 5s;  // one free-space query every five seconds at most
// A sound stream delivers every 10 ms, and a device restart pauses it well under a second: a
// stream open but silent this long has stopped.
constexpr MediaTime kSoundStallPatience = MediaTime::make(2, 1);

double secondsOf(RecordingSupervisor::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Both are CLOCK_MONOTONIC.
RecordingSupervisor::Clock::time_point timePointOf(const MediaTime& hostTime)
{
    return RecordingSupervisor::Clock::time_point(std::chrono::nanoseconds(hostTime.converted(kHostTimescale).value));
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

}  // namespace

void RecordingSupervisor::reset()
{
    const auto now = Clock::now();
    startedAt_ = now;
    elapsed_ = 0.0;
    liveFileSizeText_.clear();
    // The first tick measures the file; the first free-space check comes a full interval in.
    lastDiskCheck_ = now;
    lastSizeCheck_.reset();
    soundMissingAfter_.reset();
}

void RecordingSupervisor::startTicking()
{
    timer_ = std::make_unique<QTimer>();
    timer_->setInterval(kTickInterval);
    QObject::connect(timer_.get(), &QTimer::timeout, &recorder_, [this] { tick(); });
    timer_->start();
}

void RecordingSupervisor::endClockAt(const MediaTime& end) { recorder_.publish(elapsed_, recordedSecondsAt(end)); }

void RecordingSupervisor::freezeClock() { elapsed_ = recordedSeconds(); }

void RecordingSupervisor::clearFileSize() { recorder_.publish(liveFileSizeText_, std::string()); }

void RecordingSupervisor::stopForReason(std::string reason)
{
    const Phase phase = recorder_.session_.phase();
    if (phase == Phase::starting || phase == Phase::countdown) {
        // The recording about to begin (its stream may be prepared during the countdown) is
        // already broken: begin() fails the start with it.
        recorder_.starter_.failWhenStarted(std::move(reason));
        return;
    }
    recorder_.stop(std::move(reason));
}

void RecordingSupervisor::postStopForReason(std::string reason)
{
    QMetaObject::invokeMethod(
        &recorder_, [this, reason = std::move(reason)] { stopForReason(reason); }, Qt::QueuedConnection);
}

void RecordingSupervisor::streamDidStopWithError(Stream&, std::exception_ptr error)
{
    // On the capture's thread: touch nothing but the session number, post the rest.
    const uint64_t session = recorder_.recordingNumber_;
    const bool usersStop = endedByUser(error);
    QMetaObject::invokeMethod(
        &recorder_,
        [this, session, usersStop, reason = describe(error)] {
            if (recorder_.recordingNumber_ != session)
                return;
            // The user stopped sharing through the desktop: saved and told as their own stop.
            if (usersStop && recorder_.session_.underWay())
                recorder_.stop();
            else
                stopForReason(reason);
        },
        Qt::QueuedConnection);
}

std::optional<RecordingSupervisor::Clock::time_point> RecordingSupervisor::clockOrigin() const
{
    if (recorder_.sink_)
        if (const auto start = recorder_.sink_->sessionStart())
            return timePointOf(*start);
    return startedAt_;
}

double RecordingSupervisor::recordedSeconds() const
{
    if (!recorder_.session_.underWay())
        return 0;
    return recordedSecondsAt(hostTimeNow());
}

double RecordingSupervisor::recordedSecondsAt(const MediaTime& hostTime) const
{
    // The writer knows the paused time once it has the file's first picture.
    const auto& sink = recorder_.sink_;
    if (sink && sink->sessionStart())
        return sink->recordedSeconds(hostTime);
    const auto origin = clockOrigin();
    return origin ? std::max(0.0, secondsOf(timePointOf(hostTime) - *origin)) : 0.0;
}

void RecordingSupervisor::tick()
{
    if (!recorder_.session_.underWay() || !startedAt_)
        return;
    const auto now = Clock::now();
    recorder_.publish(elapsed_, recordedSeconds());

    // Where the file is now: it may have been moved, or its folder renamed.
    const auto& sink = recorder_.sink_;
    const std::optional<std::filesystem::path> file = sink ? sink->location() : recorder_.outputURL_;
    if (sink && !file) {
        // Deleted: nothing recorded from here on could be saved. The stop's finish fails on
        // the deleted file and says so.
        postStopForReason(texts::kDeletedWhileRecording);
        return;
    }
    if (!lastSizeCheck_ || now - *lastSizeCheck_ >= kSizeCheckInterval) {
        lastSizeCheck_ = now;
        const auto size = file ? fileSize(*file) : std::nullopt;
        if (size && *size >= 1)
            recorder_.publish(liveFileSizeText_, formatBytes(*size));
    }

    // A sound stream that stays open but delivers nothing (its server lost its session
    // manager, say) raises no error: the file goes on with silence, and the notice says so.
    if (sink && !soundMissingAfter_)
        if (const auto since = sink->soundMissingSince(hostTimeNow(), kSoundStallPatience))
            soundMissingAfter_ = recordedSecondsAt(*since);

    if (!lastDiskCheck_ || now - *lastDiskCheck_ >= kDiskCheckInterval) {
        lastDiskCheck_ = now;
        // The volume that fills up is the one holding the file, even if another folder has
        // been chosen for the next recording meanwhile.
        const std::filesystem::path watched = file ? file->parent_path() : recorder_.folder_.path();
        const auto free = recorder_.services_.measureSpace(watched);
        if (free && *free < kMinimumFreeBytesWhileRecording)
            postStopForReason(texts::kLowSpaceReason);
    }
}

}  // namespace tarvo
