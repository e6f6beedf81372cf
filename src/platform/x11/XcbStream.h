#pragma once

#include "platform/AudioCapture.h"
#include "platform/CaptureService.h"
#include "platform/StreamOutputs.h"
#include "platform/x11/XcbConnection.h"

#include <QPromise>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tarvo::x11 {

class GrabTarget;
class ShmFramePool;

// A capture of one display or window: a thread grabs frames paced at the configured interval,
// marks each complete (something changed, or the pointer moved) or idle, and hands them to the
// registered outputs on their queues; system audio comes from an AudioCapture alongside.
class XcbStream final : public Stream {
public:
    XcbStream(ContentFilter filter, StreamConfiguration configuration, StreamDelegate* delegate,
              ComputerSoundFactory makeAudio);
    ~XcbStream() override;

    void addStreamOutput(std::shared_ptr<StreamOutput> output, StreamOutputType type,
                         SerialQueue& sampleHandlerQueue) override;
    QCoro::Task<> prepareCapture() override;
    QCoro::Task<> startCapture() override;
    QCoro::Task<> stopCapture() override;
    void setPaused(bool paused) override;
    bool heardChosenSound() const override { return !audio_ || audio_->heardChosenSound(); }

private:
    // The connection, the source and the sound stream: quick, on the calling thread.
    void connect();
    // The frames, each grabbed into once: a few hundred milliseconds at 1080p.
    void makeFrames();
    void start();
    void stop();
    // Sound that played before the audio capture could have it is not in the recording, so
    // the first picture waits until the capture has sound; false when stopped meanwhile.
    bool awaitSound();
    void run();
    // The parts of run(), on the capture thread.
    struct Loop;
    struct Tick {
        bool paused = false;
        int64_t missed = 0;  // frame times that passed without a grab
    };
    // Waits for the next frame time (a poll while paused); none once stopping.
    std::optional<Tick> awaitTick(Loop& loop);
    // What the server says changed: damage, the pointer's shape, the source mapped or resized.
    void takeEvents(Loop& loop);
    // The connection or the source is gone: reported, and the capture ends.
    bool sourceLost();
    void followPointer(Loop& loop);
    // A new picture with what changed in it since the last; counted as skipped when no frame is free.
    void grabAndDeliver(Loop& loop, const MediaTime& now);
    // The last picture again, marked idle.
    void deliverIdle(const Loop& loop, const MediaTime& at, int64_t skipped = 0);
    void deliver(const SampleBuffer::Ptr& sample, StreamOutputType type);
    void failOnce(const std::string& description);

    const ContentFilter filter_;
    const StreamConfiguration configuration_;
    StreamDelegate* const delegate_;
    ComputerSoundFactory makeAudio_;

    StreamOutputs outputs_;
    std::shared_ptr<XcbConnection> x_;
    std::unique_ptr<GrabTarget> target_;
    std::unique_ptr<AudioCapture> audio_;
    // Made by prepareCapture(), or by the capture thread before its first grab.
    std::unique_ptr<ShmFramePool> pool_;

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool paused_ = false;
    std::atomic<bool> failed_{false};
    std::thread thread_;
    // Finished by the capture thread once its first grab is due.
    QPromise<void> ready_;
};

}  // namespace tarvo::x11
