#pragma once

#include "platform/Error.h"
#include "platform/MediaTime.h"
#include "platform/PixelBuffer.h"
#include "platform/SampleBuffer.h"
#include "platform/SerialQueue.h"

#include <QCoroTask>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvo {

// Points; on X11 one point is one pixel.
struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
};

struct RunningApplication {
    std::string applicationName;
    std::string bundleIdentifier;
    int64_t processID = 0;
};

struct Display {
    uint32_t displayID = 0;
    int width = 0;    // pixels
    int height = 0;
    Rect frame;       // origin and size in the desktop
};

struct Window {
    uint32_t windowID = 0;
    std::string title;
    Rect frame;
    int windowLayer = 0;   // 0 for ordinary windows
    bool isOnScreen = true;
    std::optional<RunningApplication> owningApplication;
};

// What can be captured right now. Records are shared, never copied.
struct ShareableContent {
    std::vector<std::shared_ptr<const Display>> displays;
    std::vector<std::shared_ptr<const Window>> windows;
    std::vector<std::shared_ptr<const RunningApplication>> applications;
};

// What a stream captures: one window on its own, or a whole display less some applications.
class ContentFilter {
public:
    static ContentFilter desktopIndependentWindow(std::shared_ptr<const Window> window);
    static ContentFilter display(std::shared_ptr<const Display> display,
                                 std::vector<std::shared_ptr<const RunningApplication>> excludingApplications,
                                 std::vector<std::shared_ptr<const Window>> exceptingWindows = {});

    const std::shared_ptr<const Window>& window() const { return window_; }
    const std::shared_ptr<const Display>& displayRecord() const { return display_; }
    const std::vector<std::shared_ptr<const RunningApplication>>& excludedApplications() const { return excluded_; }
    const std::vector<std::shared_ptr<const Window>>& exceptedWindows() const { return excepted_; }

    // The captured area in points, and how many pixels make one point.
    Rect contentRect() const;
    float pointPixelScale() const { return 1.0f; }

private:
    ContentFilter() = default;

    std::shared_ptr<const Window> window_;
    std::shared_ptr<const Display> display_;
    std::vector<std::shared_ptr<const RunningApplication>> excluded_;
    std::vector<std::shared_ptr<const Window>> excepted_;
};

struct StreamConfiguration {
    static constexpr uint32_t kPixelFormatBGRA = 0x42475241;  // 'BGRA'
    enum class CaptureResolution { automatic = 0, best = 1, nominal = 2 };
    enum class ColorSpace { sRGB, itu709 };

    int width = 0;
    int height = 0;
    // A display's region to record, in pixels from the display's top left corner; empty
    // (zero width) records the whole display. Windows ignore it.
    Rect sourceRect;
    CaptureResolution captureResolution = CaptureResolution::automatic;
    MediaTime minimumFrameInterval = MediaTime::invalid();
    int queueDepth = 3;
    uint32_t pixelFormat = kPixelFormatBGRA;
    bool showsCursor = true;
    bool capturesAudio = false;
    bool excludesCurrentProcessAudio = false;
    // With audio: only these applications' sound (names or binaries, any case); empty: all of it.
    std::vector<std::string> soundApplications;
    int sampleRate = 48000;
    int channelCount = 2;
    ColorSpace colorSpaceName = ColorSpace::sRGB;
    bool scalesToFit = false;
    bool preservesAspectRatio = true;
    bool ignoreShadowsSingleWindow = false;
};

enum class StreamOutputType { screen, audio };

class Stream;

// Receives the samples of a stream, on the queue it was registered with.
class StreamOutput {
public:
    virtual ~StreamOutput() = default;
    virtual void stream(Stream& stream, const SampleBuffer::Ptr& sample, StreamOutputType type) = 0;
};

// Told when the stream stopped by itself; called on a thread of the capture service.
class StreamDelegate {
public:
    virtual ~StreamDelegate() = default;
    virtual void streamDidStopWithError(Stream& stream, std::exception_ptr error) = 0;
};

class Stream {
public:
    virtual ~Stream() = default;
    // Throws when the output cannot be added. The output is held until the stream is gone.
    virtual void addStreamOutput(std::shared_ptr<StreamOutput> output, StreamOutputType type,
                                 SerialQueue& sampleHandlerQueue) = 0;
    // Co-awaited on the main thread, before startCapture() and while nothing may be recorded
    // yet (a countdown): makes what the capture needs (its connection, its buffers, the sound
    // stream), so that startCapture() takes the first picture at once. Delivers no picture.
    // Throws what startCapture() would; stopCapture() lets go of what was made.
    virtual QCoro::Task<> prepareCapture() { co_return; }
    // Co-awaited on the main thread; throws the service's error when the capture cannot start.
    virtual QCoro::Task<> startCapture() = 0;
    virtual QCoro::Task<> stopCapture() = 0;
    // While paused the stream takes no pictures (it may still send an idle frame now and then,
    // and still reports a lost source); sound goes on, late and in long runs
    // (AudioCapture::setPaused), and the recipient drops what falls in the pause by its capture
    // time. Resumed, the next picture is taken at once.
    virtual void setPaused(bool paused) { (void)paused; }
    // Before startCapture(): the application's own window has just been asked off the screen
    // that is recorded, where nothing else takes it out of the pictures. The first picture is
    // then taken once the desktop has shown the screen without it.
    virtual void followOwnWindowLeaving() {}
    // After stopCapture(): whether the sound chosen to record made any (false only for chosen
    // applications that played nothing while recorded).
    virtual bool heardChosenSound() const { return true; }
};

// What the user is about to record, for a desktop that lets its own dialog pick the source.
struct SourceRequest {
    bool window = false;       // one window; else a whole screen
    bool showsCursor = true;
    int maxFps = 60;
};

class CaptureService {
public:
    virtual ~CaptureService() = default;

    // Before the countdown: where the desktop picks the source itself (its own dialog, or a
    // choice it remembers), has it picked, so that the next stream records that source and
    // the content lists it at its size. Throws the service's error when the user declines or
    // the desktop cannot record. Elsewhere nothing happens.
    virtual QCoro::Task<> confirmSource(SourceRequest) { co_return; }
    // Forgets a remembered choice: the next confirmSource() asks again.
    virtual void forgetSourceChoice() {}
    // A start withdrawn after its source was confirmed: lets go of what the desktop set up for
    // it (its capture session) instead of holding it until the next start.
    virtual void releaseConfirmedSource() {}
    // Whether the desktop's own dialog picks the source (and may remember the choice).
    virtual bool desktopChoosesSource() const { return false; }

    // Throws the service's error when the content cannot be listed.
    virtual QCoro::Task<ShareableContent> shareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly) = 0;
    // Whether capture is allowed, without asking the user.
    virtual bool preflightScreenCaptureAccess() = 0;
    // Why preflightScreenCaptureAccess() said no: only a permission has a setting to change.
    virtual FailureCause accessRefusal() { return FailureCause::permission; }
    // The display as it looks now, for the region overlay to draw over where the desktop shows
    // nothing beneath a full-screen window; null where this service has no such picture.
    virtual std::unique_ptr<PixelBuffer> stillPicture(const Display&) { return nullptr; }
    // The delegate must outlive the stream.
    virtual std::unique_ptr<Stream> makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                               StreamDelegate* delegate) = 0;
};

}  // namespace tarvo
