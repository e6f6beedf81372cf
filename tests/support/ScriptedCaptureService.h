#pragma once

#include "platform/CaptureService.h"
#include "platform/MediaTime.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarvo::test {

class ScriptedStream;

// A capture service whose content, answers and failures the test decides. Its streams deliver
// synthetic BGRA frames (and, with audio on, 48 kHz stereo float PCM in 10 ms chunks) from a
// thread of their own with host-clock times, each by `async` onto the registered queue, with
// at most `queueDepth` frames in flight.
//
// Everything but failLiveStream() and the delivery counters is for the main thread.
class ScriptedCaptureService : public CaptureService {
public:
    ScriptedCaptureService() = default;
    ~ScriptedCaptureService() override;

    // What the next listings return; the test changes it at will (a closed window, a display
    // that went away).
    ShareableContent content;

    // Answers.
    bool permission = true;
    FailureCause refusal = FailureCause::permission;  // why, when `permission` is false
    FailureCause errorCause = FailureCause::other;    // carried by contentError and dialogError
    std::optional<std::string> contentError;    // listings fail with this description
    std::optional<std::string> addOutputError;  // addStreamOutput throws
    std::optional<std::string> startError;      // startCapture fails
    std::optional<std::string> stopError;       // stopCapture stops, then reports this failure
    // The stream fails by itself as soon as it runs, before startCapture answers.
    std::optional<std::string> failRightAfterStart;
    // A desktop whose own dialog picks the source: confirmSource() answers after
    // `answerDelay`, failing with `dialogError` when set. Otherwise it answers at once.
    bool asksInDialog = false;
    std::optional<std::string> dialogError;
    // Every answer arrives this much later on the main event loop, as a real service's would.
    std::chrono::milliseconds answerDelay{5};

    // Observations.
    int contentRequests = 0;
    bool lastExcludingDesktopWindows = false;
    bool lastOnScreenWindowsOnly = false;
    int streamsMade = 0;
    std::optional<ContentFilter> lastFilter;
    std::optional<StreamConfiguration> lastConfiguration;
    StreamDelegate* lastDelegate = nullptr;
    std::vector<StreamOutputType> lastOutputTypes;
    int stopCalls = 0;
    // Host times at which streams were prepared and started; streams not yet destroyed.
    std::vector<MediaTime> preparedAt;
    std::vector<MediaTime> startedAt;
    int streamsAlive = 0;
    std::vector<SourceRequest> dialogRequests;
    int sourceChoicesForgotten = 0;
    int confirmedSourcesReleased = 0;

    // While set, the streams deliver no sound although they run on without an error, as a sound
    // server does that keeps its stream open but stopped feeding it. Any thread.
    std::atomic<bool> soundSilenced{false};

    // Makes the running stream stop by itself: its thread stops delivering and tells the
    // delegate. False when no stream is running. Any thread.
    bool failLiveStream(const std::string& description);
    // True from a stream's start until it stops or fails.
    bool streamRunning() const;

    // A picture of frame `index` is one solid colour, plus a small moving square in its top-left
    // quarter; this is that colour (blue, green, red), to recognise frames in a written file.
    struct Colour {
        int blue = 0;
        int green = 0;
        int red = 0;
    };
    static Colour colourOfFrame(int64_t index);

    // What the running or last stream delivered, in order: frame times and their index.
    struct Delivered {
        MediaTime presentationTime;
        int64_t index = 0;
    };
    std::vector<Delivered> deliveredFrames() const;
    int64_t audioChunksDelivered() const { return audioChunks_; }
    // Frames not taken because every buffer was still queued downstream.
    int64_t framesSkipped() const { return framesSkipped_; }

    // Records for content.
    static std::shared_ptr<const Display> display(uint32_t id, int width, int height);
    static std::shared_ptr<const Window> window(uint32_t id, const std::string& applicationName,
                                                const std::string& title, double width, double height,
                                                const std::string& bundleIdentifier = {}, int layer = 0);

    QCoro::Task<ShareableContent> shareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly) override;
    bool preflightScreenCaptureAccess() override { return permission; }
    FailureCause accessRefusal() override { return refusal; }
    QCoro::Task<> confirmSource(SourceRequest request) override;
    bool desktopChoosesSource() const override { return asksInDialog; }
    void forgetSourceChoice() override { ++sourceChoicesForgotten; }
    void releaseConfirmedSource() override { ++confirmedSourcesReleased; }
    std::unique_ptr<Stream> makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                       StreamDelegate* delegate) override;

private:
    friend class ScriptedStream;
    // Marks `stream` live, or (with null) clears the live stream if it is `leaving`.
    void setLive(ScriptedStream* stream, ScriptedStream* leaving);
    void recordFrame(const MediaTime& pts, int64_t index);
    void resetDeliveries();

    mutable std::mutex mutex_;
    ScriptedStream* live_ = nullptr;  // guarded by mutex_
    std::vector<Delivered> frames_;   // guarded by mutex_
    std::atomic<int64_t> audioChunks_{0};
    std::atomic<int64_t> framesSkipped_{0};
};

}  // namespace tarvo::test
