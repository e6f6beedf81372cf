#include "platform/portal/PortalStream.h"

#include "platform/Error.h"
#include "platform/portal/PictureCopy.h"
#include "platform/portal/PortalCapture.h"
#include "platform/portal/WaylandOutputs.h"

#include <QCoro/QCoroTimer>

#include <algorithm>
#include <chrono>
#include <utility>

namespace tarvo::portal {

namespace {

using namespace std::chrono_literals;

// The application's window leaving the screen: the desktop shows the change in its next
// pictures, over a few where it animates the window away (gnome-shell: 0.25–0.3 s until the
// screen stands still, measured on its headless test desktop), and then sends no more of a
// screen that stands still. A screen that changes anyway (or a window that was not on it,
// which brings no picture) waits no longer than kSettleAtMost.
constexpr auto kSettledAfter = 150ms;
constexpr auto kSettleAtMost = 800ms;
constexpr auto kSettlePoll = 10ms;

MediaTime hostDuration(std::chrono::nanoseconds duration) { return MediaTime::make(duration.count(), kHostTimescale); }

std::vector<Attachments> frameAttachments(FrameStatus status, int64_t skipped)
{
    Attachments attachments{{kFrameStatusKey, static_cast<int64_t>(status)}};
    if (skipped > 0)
        attachments.emplace(kSkippedFramesKey, skipped);
    return {attachments};
}

}  // namespace

PortalStream::PortalStream(std::unique_ptr<PortalCapture> chosen, CaptureSource openCapture, ContentFilter filter,
                           StreamConfiguration configuration, StreamDelegate* delegate, ComputerSoundFactory makeAudio)
    : capture_(std::move(chosen)), openCapture_(std::move(openCapture)), filter_(std::move(filter)),
      configuration_(configuration), delegate_(delegate), makeAudio_(std::move(makeAudio))
{
}

PortalStream::~PortalStream() { stop(); }

void PortalStream::addStreamOutput(std::shared_ptr<StreamOutput> output, StreamOutputType type,
                                   SerialQueue& sampleHandlerQueue)
{
    outputs_.add(std::move(output), type, sampleHandlerQueue, configuration_.capturesAudio);
}

QCoro::Task<> PortalStream::startCapture()
{
    if (started_)
        throw PlatformError("录制已经开始");
    if (configuration_.width < 2 || configuration_.height < 2)
        throw PlatformError("录制尺寸无效");
    started_ = true;
    if (!capture_) {
        const int fps = configuration_.minimumFrameInterval.isNumeric()
            ? static_cast<int>(1 / configuration_.minimumFrameInterval.seconds() + 0.5)
            : 60;
        capture_ = co_await openCapture_(SourceRequest{filter_.window() != nullptr, configuration_.showsCursor, fps});
    }
    for (int i = 0; i < std::max(1, configuration_.queueDepth); ++i)
        frames_.push_back(std::make_shared<PixelBuffer>(configuration_.width, configuration_.height));
    if (configuration_.capturesAudio) {
        if (!makeAudio_)
            throw PlatformError("没有可用的系统声音录制");
        audio_ = makeAudio_(configuration_.soundApplications);
        audio_->start([this](const SampleBuffer::Ptr& sample) { outputs_.deliver(*this, sample, StreamOutputType::audio); },
                      [this](std::exception_ptr error) { failOnce(describe(error)); });
    }
    if (audio_) {
        // The first picture waits until the audio capture has sound, so the file has sound
        // from its start.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
            std::chrono::nanoseconds((audio_->soundStartsAt() - hostTimeNow()).converted(kHostTimescale).value));
        if (wait.count() > 0) {
            QTimer timer;
            timer.setTimerType(Qt::PreciseTimer);  // a coarse timer may fire early
            timer.setSingleShot(true);
            timer.start(wait);
            co_await timer;
            if (!capture_)
                co_return;  // stopped meanwhile
        }
    }
    if (ownWindowLeaving_) {
        co_await awaitScreenWithoutOwnWindow();
        if (!capture_)
            co_return;  // stopped meanwhile
    }
    // The portal closes the session when the user stops sharing through the desktop (GNOME's
    // and KDE's indicators), and as well when a recorded window closes: its Closed signal
    // carries no details, and the stream ends alike in both, so it is the user's stop. A
    // stream whose producer fails says so through the capture's own failure.
    capture_->session().setOnClosed(
        [this] { failOnce(std::make_exception_ptr(CaptureEndedByUser("桌面结束了屏幕共享"))); });
    capture_->setOnFailure([this](const std::string& description) { failOnce(description); });
    const auto interval = std::chrono::nanoseconds(frameInterval().converted(kHostTimescale).value);
    capture_->setPictureSink([this](const LentPicture& picture) { take(picture); },
                             [this](MediaTime now) { idle(now); }, interval, hostTimeNow());
}

QCoro::Task<> PortalStream::awaitScreenWithoutOwnWindow()
{
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setSingleShot(true);
    // Qt sends the window's removal once its event loop waits; the compositor has handled it
    // when it answers a connection of ours after that, and paints without the window from then
    // on (but for an animation of its going).
    timer.start(kSettlePoll);
    co_await timer;
    waylandRoundTrip(kSettleAtMost);
    const MediaTime asked = hostTimeNow();
    while (capture_) {
        const MediaTime now = hostTimeNow();
        if (now - asked >= hostDuration(kSettleAtMost))
            break;
        // A picture taken since the window was asked away, and none after it for a while:
        // the screen stands without the window.
        const PortalCapture::Latest latest = capture_->latestPicture();
        if (latest.taken.isNumeric() && latest.taken >= asked && now - latest.arrived >= hostDuration(kSettledAfter))
            break;
        timer.start(kSettlePoll);
        co_await timer;
    }
}

QCoro::Task<> PortalStream::stopCapture()
{
    stop();
    co_return;
}

void PortalStream::setPaused(bool paused)
{
    paused_ = paused;
    if (audio_)
        audio_->setPaused(paused);
}

void PortalStream::stop()
{
    if (capture_) {
        capture_->setOnFailure(nullptr);
        capture_->setPictureSink(nullptr, nullptr, {}, MediaTime::invalid());
    }
    if (audio_)
        audio_->stop();
    // Samples already handed to the outputs' queues name this stream; let them run before it goes.
    outputs_.drain();
    capture_.reset();
}

void PortalStream::take(const LentPicture& picture)
{
    // A frame nothing downstream holds any more; when all are held, this picture is dropped
    // like a grab the X11 capture skips.
    const auto frame = freeFrame();
    if (!frame) {
        ++skipped_;  // reported with the next picture, so the file's missing frames are counted
        // Kept for a frame that comes free: the desktop sends nothing more of a screen that
        // now stands still, so this may be its last picture.
        if (!waiting_)
            waiting_ = std::make_shared<PixelBuffer>(configuration_.width, configuration_.height);
        copyPicture(cropPicture(picture, configuration_.sourceRect), *waiting_);
        waitingTime_ = picture.time;
        return;
    }
    waitingTime_ = MediaTime::invalid();  // a newer picture replaces the one that waited
    copyPicture(cropPicture(picture, configuration_.sourceRect), *frame);
    lastFrame_ = frame;
    changedWhilePaused_ = paused_;
    if (changedWhilePaused_)
        return;
    pictureSinceTick_ = true;
    deliver(lastFrame_, picture.time, FrameStatus::complete);
}

void PortalStream::idle(MediaTime now)
{
    // A picture waiting for a frame goes first; until one is free the writer is busy anyway.
    if (waitingTime_.isNumeric()) {
        const auto slot = freeSlot();
        if (slot == frames_.end())
            return;
        // The waiting picture takes the free frame's place rather than being copied again;
        // that frame holds the next picture that has to wait.
        std::swap(*slot, waiting_);
        --skipped_;  // not missing after all
        lastFrame_ = *slot;
        deliver(lastFrame_, std::exchange(waitingTime_, MediaTime::invalid()), FrameStatus::complete);
        return;
    }
    // Resumed after the screen changed while paused: the screen as it stands now goes first.
    if (!paused_ && std::exchange(changedWhilePaused_, false) && lastFrame_) {
        deliver(lastFrame_, now, FrameStatus::complete);
        return;
    }
    // A picture within the last interval is the frame of this one.
    if (std::exchange(pictureSinceTick_, false) || !lastFrame_)
        return;
    deliver(lastFrame_, now, FrameStatus::idle);
}

std::vector<std::shared_ptr<PixelBuffer>>::iterator PortalStream::freeSlot()
{
    // The last picture's own frame once nothing downstream holds it (only frames_ and
    // lastFrame_ do): a picture replaces it anyway, and one frame written over and over stays
    // in the processor's cache, where taking turns with a second one costs the copy a tenth.
    if (lastFrame_ && lastFrame_.use_count() == 2)
        return std::find(frames_.begin(), frames_.end(), lastFrame_);
    return std::find_if(frames_.begin(), frames_.end(), [](const auto& f) { return f.use_count() == 1; });
}

std::shared_ptr<PixelBuffer> PortalStream::freeFrame()
{
    const auto slot = freeSlot();
    return slot == frames_.end() ? nullptr : *slot;
}

void PortalStream::deliver(const std::shared_ptr<PixelBuffer>& frame, MediaTime time, FrameStatus status)
{
    // The writer needs strictly rising times: two pictures of one commit time keep their order,
    // and a picture committed before an idle frame but arriving after it comes just after it.
    if (lastTime_.isNumeric() && time <= lastTime_)
        time = lastTime_ + MediaTime::make(1, kHostTimescale);
    lastTime_ = time;
    outputs_.deliver(*this,
                     SampleBuffer::makeVideo(frame, SampleTiming{frameInterval(), time, MediaTime::invalid()},
                                             frameAttachments(status, std::exchange(skipped_, 0))),
                     StreamOutputType::screen);
}

MediaTime PortalStream::frameInterval() const
{
    return configuration_.minimumFrameInterval.isNumeric() ? configuration_.minimumFrameInterval
                                                           : MediaTime::make(1, 60);
}

void PortalStream::failOnce(const std::string& description)
{
    failOnce(std::make_exception_ptr(PlatformError(description)));
}

void PortalStream::failOnce(std::exception_ptr error)
{
    if (failed_.exchange(true))
        return;
    if (delegate_)
        delegate_->streamDidStopWithError(*this, std::move(error));
}

}  // namespace tarvo::portal
