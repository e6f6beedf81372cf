#pragma once

#include "platform/AudioCapture.h"
#include "platform/CaptureService.h"
#include "platform/StreamOutputs.h"

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace tarvo::portal {

class PortalCapture;
struct LentPicture;

// A recording through the desktop's ScreenCast portal: the pictures of its PipeWire stream,
// copied into frames of the configured size and timed by the stream's own capture times,
// and system audio from an AudioCapture alongside. Every picture the desktop sends is a
// complete frame; between them the screen did not change, and the last picture goes out again
// as an idle frame at the recording's frame interval, as the X11 capture's do.
class PortalStream final : public Stream {
public:
    // Opens a screen cast when the stream starts without one chosen beforehand.
    using CaptureSource = std::function<QCoro::Task<std::unique_ptr<PortalCapture>>(SourceRequest)>;

    PortalStream(std::unique_ptr<PortalCapture> chosen, CaptureSource openCapture, ContentFilter filter,
                 StreamConfiguration configuration, StreamDelegate* delegate, ComputerSoundFactory makeAudio);
    ~PortalStream() override;

    void addStreamOutput(std::shared_ptr<StreamOutput> output, StreamOutputType type,
                         SerialQueue& sampleHandlerQueue) override;
    QCoro::Task<> startCapture() override;
    QCoro::Task<> stopCapture() override;
    void setPaused(bool paused) override;
    void followOwnWindowLeaving() override { ownWindowLeaving_ = true; }
    bool heardChosenSound() const override { return !audio_ || audio_->heardChosenSound(); }

private:
    void stop();
    QCoro::Task<> awaitScreenWithoutOwnWindow();
    void take(const LentPicture& picture);
    void idle(MediaTime now);
    // A frame nothing downstream holds any more; end() or null when all are held.
    std::vector<std::shared_ptr<PixelBuffer>>::iterator freeSlot();
    std::shared_ptr<PixelBuffer> freeFrame();
    void deliver(const std::shared_ptr<PixelBuffer>& frame, MediaTime time, FrameStatus status);
    MediaTime frameInterval() const;
    void failOnce(const std::string& description);
    void failOnce(std::exception_ptr error);

    std::unique_ptr<PortalCapture> capture_;
    CaptureSource openCapture_;
    const ContentFilter filter_;
    const StreamConfiguration configuration_;
    StreamDelegate* const delegate_;
    ComputerSoundFactory makeAudio_;

    StreamOutputs outputs_;
    std::unique_ptr<AudioCapture> audio_;
    // Touched on the PipeWire thread only, once the capture runs.
    std::vector<std::shared_ptr<PixelBuffer>> frames_;
    std::shared_ptr<PixelBuffer> lastFrame_;
    MediaTime lastTime_ = MediaTime::invalid();  // of the last frame delivered, complete or idle
    bool pictureSinceTick_ = false;
    int64_t skipped_ = 0;
    // The newest picture that found every frame held, until one comes free.
    std::shared_ptr<PixelBuffer> waiting_;
    MediaTime waitingTime_ = MediaTime::invalid();
    // While paused pictures are copied but not handed on, so that the screen as it is when the
    // recording resumes goes first then, even if it no longer changes.
    std::atomic<bool> paused_{false};
    bool changedWhilePaused_ = false;
    std::atomic<bool> failed_{false};
    bool started_ = false;
    bool ownWindowLeaving_ = false;
};

}  // namespace tarvo::portal
