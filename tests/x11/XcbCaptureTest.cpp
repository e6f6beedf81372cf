// The X11 capture service against real X servers: what it lists, what its frames show, and
// how a stream ends when its window or its server goes away.

#include "PrivateXServer.h"
#include "TestWindows.h"
#include "platform/Error.h"
#include "platform/x11/GrabTarget.h"
#include "platform/x11/XcbCaptureService.h"

#include "support/AwaitTask.h"

#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

using namespace tarvo;
using namespace std::chrono_literals;
using tarvo::testing::PrivateXServer;
using tarvo::testing::TestWindows;

namespace {

// Colours are written 0xRRGGBB, the same layout pixel() returns, so the value a window was filled
// with can be compared directly with a captured pixel.
constexpr uint32_t kRed = 0xff0000;
constexpr uint32_t kBlue = 0x0000ff;

// Collects what a stream delivers, and how it ended.
class Recording : public StreamOutput, public StreamDelegate {
public:
    // Holding on to each screen sample keeps its picture readable after the capture stops. It also
    // keeps the sample's buffer in use, and ChangesItHasNoFrameForAreReportedAsSkipped depends on
    // that to run the capture out of buffers. The mutex is there because samples arrive while the
    // test thread is reading.
    void stream(Stream&, const SampleBuffer::Ptr& sample, StreamOutputType type) override
    {
        std::lock_guard lock(mutex_);
        if (type == StreamOutputType::screen)
            frames_.push_back(sample);
        changed_.notify_all();
    }
    // Failures are counted rather than flagged, so a test can tell one report from two for the
    // same ending. The text is that of the latest report.
    void streamDidStopWithError(Stream&, std::exception_ptr error) override
    {
        std::lock_guard lock(mutex_);
        ++failures_;
        failure_ = describe(error);
        changed_.notify_all();
    }

    // Returns a copy of the list made under the lock, so callers can walk it while more samples
    // are being appended. The samples themselves are shared, not duplicated.
    std::vector<SampleBuffer::Ptr> frames()
    {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    // Works on the snapshot from frames() and takes no lock itself. The mutex is not recursive, so
    // holding it here while calling frames() would deadlock.
    int completeFrames()
    {
        auto all = frames();
        return static_cast<int>(std::count_if(all.begin(), all.end(), [](const auto& s) {
            return frameStatusOf(*s) == static_cast<int64_t>(FrameStatus::complete);
        }));
    }
    // Searches from the newest sample backwards, passing over the idle ones that follow the last
    // real change. Null when no complete frame has arrived.
    SampleBuffer::Ptr lastComplete()
    {
        auto all = frames();
        for (auto it = all.rbegin(); it != all.rend(); ++it)
            if (frameStatusOf(**it) == static_cast<int64_t>(FrameStatus::complete))
                return *it;
        return nullptr;
    }
    // The predicate looks at the stored count, so a failure reported before this call returns true
    // at once instead of being missed. False means the whole timeout passed without one, which
    // UnmappedWindow uses to show that a stream survived.
    bool waitForFailure(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return failures_ > 0; });
    }
    int failures()
    {
        std::lock_guard lock(mutex_);
        return failures_;
    }
    std::string failure()
    {
        std::lock_guard lock(mutex_);
        return failure_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<SampleBuffer::Ptr> frames_;
    int failures_ = 0;
    std::string failure_;
};

// The bounds in the tests rest on these numbers: at most 30 frames a second gives about 30 samples
// in a one-second recording, and a queue depth of 6 gives the six complete frames the skipping
// test expects. Change them together.
StreamConfiguration configuration(int width, int height, bool cursor = false)
{
    StreamConfiguration c;
    c.width = width;
    c.height = height;
    c.minimumFrameInterval = MediaTime::make(1, 30);
    c.queueDepth = 6;
    c.showsCursor = cursor;
    return c;
}

// BGRA of the pixel at (x, y).
uint32_t pixel(const PixelBuffer& image, int x, int y)
{
    // Row y is asked from the image instead of being computed from its width, because rows may be
    // longer than their pixels. Bytes lie blue, green, red, so 00 00 ff becomes 0xff0000, which is
    // kRed; the fourth byte is ignored. There is no bounds check, so (x, y) must lie inside the
    // image.
    const uint8_t* p = image.row(y) + static_cast<std::size_t>(x) * 4;
    return uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

// The order of the members matters: they are destroyed in reverse, so the stream goes first, while
// the queue, the recording it reports to and the service that made it still exist. Tests declare a
// Capture after their PrivateXServer, so it is also gone before the server is.
struct Capture {
    x11::XcbCaptureService service{nullptr};
    std::shared_ptr<Recording> recording = std::make_shared<Recording>();
    SerialQueue queue{"test.capture"};
    std::unique_ptr<Stream> stream;

    // The stream gets the recording twice: as a raw delegate pointer, which the recording must
    // outlive, and as a shared output. The output is attached before the start so that the first
    // frame, the only one a still screen may complete, is not lost. A failed start comes out of
    // awaitTask as an exception, with the stream member already set.
    void start(const ContentFilter& filter, const StreamConfiguration& config)
    {
        stream = service.makeStream(filter, config, recording.get());
        stream->addStreamOutput(recording, StreamOutputType::screen, queue);
        tarvo::testing::awaitTask(stream->startCapture());
    }
    void stop() { tarvo::testing::awaitTask(stream->stopCapture()); }
};

// Null when the service lists no display; otherwise the first one, which on these single-screen
// servers is the whole screen.
std::shared_ptr<const Display> firstDisplay(x11::XcbCaptureService& service)
{
    const auto content = tarvo::testing::awaitTask(service.shareableContent(true, true));
    return content.displays.empty() ? nullptr : content.displays.front();
}

}  // namespace

TEST(XcbContent, ListsTheMonitorAndTheWindowManagersWindows)
{
    PrivateXServer server(true, "800x600x24");
    ASSERT_TRUE(server.isRunning());
    TestWindows windows;
    ASSERT_TRUE(windows.ok());
    // Override-redirect is off because this test is about windows that the window manager looks
    // after. The title and class are not ASCII, so the listing must also decode the text properly
    // to match them below.
    windows.create(10, 10, 300, 200, kRed, false, "编译日志", "终端");

    x11::XcbCaptureService service(nullptr);
    EXPECT_TRUE(service.preflightScreenCaptureAccess());
    // The window manager takes the window over in its own time.
    ShareableContent content;
    // Polls for up to 100 × 50 ms = 5 s and stops at the first listing that has any window. The
    // sleep comes first, so even the first listing gives the window manager some time.
    for (int attempt = 0; attempt < 100 && content.windows.empty(); ++attempt) {
        std::this_thread::sleep_for(50ms);
        content = tarvo::testing::awaitTask(service.shareableContent(true, true));
    }
    ASSERT_EQ(content.displays.size(), 1u);
    EXPECT_EQ(content.displays[0]->width, 800);
    EXPECT_EQ(content.displays[0]->height, 600);
    EXPECT_NE(content.displays[0]->displayID, 0u);

    const auto found = std::find_if(content.windows.begin(), content.windows.end(),
                                    [](const auto& w) { return w->title == "编译日志"; });
    // Gathers the titles that were listed, so that a failed search shows what was there instead.
    std::string listed;
    for (const auto& w : content.windows)
        listed += "[" + w->title + "] ";
    ASSERT_NE(found, content.windows.end()) << "listed: " << listed;
    const Window& window = **found;
    EXPECT_EQ(window.windowLayer, 0);
    EXPECT_TRUE(window.isOnScreen);
    // The size expected is the one given to create(), without any border or title bar the window
    // manager puts around the window.
    EXPECT_EQ(window.frame.width, 300);
    EXPECT_EQ(window.frame.height, 200);
    ASSERT_TRUE(window.owningApplication);
    EXPECT_EQ(window.owningApplication->applicationName, "终端");
}

TEST(XcbContent, WithoutAServerTheListingFailsReadably)
{
    PrivateXServer server;
    ASSERT_TRUE(server.isRunning());
    server.kill();
    x11::XcbCaptureService service(nullptr);
    // The two calls answer differently without a server: the access check returns false, while the
    // listing throws an Error whose text is meant for the user. FAIL() below returns from the test
    // if nothing is thrown.
    EXPECT_FALSE(service.preflightScreenCaptureAccess());
    try {
        tarvo::testing::awaitTask(service.shareableContent(true, true));
        FAIL() << "listing succeeded without a server";
    } catch (const Error& e) {
        EXPECT_NE(e.description().find("无法连接图形桌面"), std::string::npos) << e.description();
    }
}

TEST(XcbStream, DisplayFramesShowTheScreenAndAStaticScreenStaysIdle)
{
    PrivateXServer server(false, "320x240x24");
    ASSERT_TRUE(server.isRunning());
    TestWindows windows;
    windows.create(40, 30, 100, 80, kRed, true);
    Capture capture;
    const auto display = firstDisplay(capture.service);
    ASSERT_TRUE(display);
    capture.start(ContentFilter::display(display, {}), configuration(320, 240));
    std::this_thread::sleep_for(1s);
    capture.stop();

    const auto frames = capture.recording->frames();
    // One second at 30 frames a second gives about 30 samples, and 20 leaves room for a slow
    // machine. Idle samples count here: a still screen must go on delivering them, while the
    // complete ones stay at one or two.
    EXPECT_GE(frames.size(), 20u) << "about 30 grabs a second";
    // Nothing changed after the first picture, so the rest are idle.
    EXPECT_LE(capture.recording->completeFrames(), 2);
    const auto picture = capture.recording->lastComplete();
    ASSERT_TRUE(picture && picture->imageBuffer());
    // The window covers x 40 to 139 and y 30 to 109, so (60, 50) is well inside it and must be
    // red.
    EXPECT_EQ(pixel(*picture->imageBuffer(), 60, 50), kRed);
    EXPECT_EQ(picture->imageBuffer()->width(), 320);
    // Presentation times run on the host clock.
    const MediaTime age = hostTimeNow() - frames.back()->presentationTime();
    EXPECT_GE(age.seconds(), 0.0);
    EXPECT_LT(age.seconds(), 1.0);
    EXPECT_EQ(capture.recording->failures(), 0);
}

TEST(XcbStream, ChangesAndPointerMovesMakeCompleteFrames)
{
    PrivateXServer server(false, "320x240x24");
    ASSERT_TRUE(server.isRunning());
    TestWindows windows;
    const auto window = windows.create(0, 0, 100, 100, kRed, true);
    Capture capture;
    capture.start(ContentFilter::display(firstDisplay(capture.service), {}), configuration(320, 240, true));
    std::this_thread::sleep_for(300ms);
    // Each count is read after a 300 ms pause, about nine frame intervals, so a change has been
    // grabbed before the next one is made. Without the pauses the paint and the pointer move could
    // share one frame, and the second comparison would fail.
    const int before = capture.recording->completeFrames();
    windows.fill(window, kBlue, 100, 100);
    std::this_thread::sleep_for(300ms);
    const int afterPaint = capture.recording->completeFrames();
    windows.warpPointer(200, 200);
    std::this_thread::sleep_for(300ms);
    const int afterPointer = capture.recording->completeFrames();
    capture.stop();

    EXPECT_GT(afterPaint, before);
    EXPECT_GT(afterPointer, afterPaint);
    EXPECT_EQ(pixel(*capture.recording->lastComplete()->imageBuffer(), 50, 50), kBlue);
}

// The complete frames' pictures, in order (a still screen's idle frames repeat the last).
std::vector<std::shared_ptr<const PixelBuffer>> completePictures(Recording& recording)
{
    std::vector<std::shared_ptr<const PixelBuffer>> pictures;
    for (const auto& frame : recording.frames())
        if (frameStatusOf(*frame) == static_cast<int64_t>(FrameStatus::complete))
            pictures.push_back(frame->imageBuffer());
    return pictures;
}

// Edges are half-open: a rectangle at x 40 with width 100 contains 139 but not 140. That is why
// the tests can probe a window's last pixel exactly.
bool anyContains(const std::vector<PixelRect>& rects, int x, int y)
{
    return std::any_of(rects.begin(), rects.end(), [&](const PixelRect& r) {
        return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
    });
}

TEST(XcbStream, FramesSayWhereTheScreenChangedSinceTheFrameBefore)
{
    PrivateXServer server(false, "320x240x24");
    ASSERT_TRUE(server.isRunning());
    TestWindows windows;
    const auto window = windows.create(40, 30, 100, 80, kRed, true);
    // The pointer is parked before the capture starts, so it is already in the first picture and
    // the later move has a known place to leave from.
    windows.warpPointer(10, 10);
    Capture capture;
    capture.start(ContentFilter::display(firstDisplay(capture.service), {}), configuration(320, 240, true));
    std::this_thread::sleep_for(300ms);
    // The fill is taller than the 80-pixel window, but the server clips drawing to the window, so
    // the change on screen still ends at y 109.
    windows.fill(window, kBlue, 100, 100);
    std::this_thread::sleep_for(300ms);
    // The number of pictures so far is also the index of the first one made after the pointer
    // moves. With one initial picture and one for the paint it is 2, and pictures[2] shows the
    // move.
    const std::size_t beforePointer = completePictures(*capture.recording).size();
    windows.warpPointer(200, 200);
    std::this_thread::sleep_for(300ms);
    capture.stop();

    const auto pictures = completePictures(*capture.recording);
    ASSERT_GE(pictures.size(), 3u);
    EXPECT_EQ(pictures.front()->changesAfter(), 0u) << "the first picture is new everywhere";
    std::vector<PixelRect> painted;
    // Each picture must name its direct predecessor's serial as the one its changes count from.
    // Only with an unbroken chain can the rectangles of several pictures be added up. Serial 0
    // stands for no predecessor, so a real picture may not have it.
    for (std::size_t i = 1; i < pictures.size(); ++i) {
        ASSERT_NE(pictures[i]->serial(), 0u);
        EXPECT_EQ(pictures[i]->changesAfter(), pictures[i - 1]->serial()) << "picture " << i;
        const auto& rects = pictures[i]->changedRects();
        // Rectangles from all pictures before the move are pooled, since one repaint may be caught
        // half done and spread over two grabs.
        if (i < beforePointer)
            painted.insert(painted.end(), rects.begin(), rects.end());
        if (i == beforePointer) {
            // The pointer leaves one place and appears at another; nothing else changed.
            EXPECT_TRUE(anyContains(rects, 10, 10));
            EXPECT_TRUE(anyContains(rects, 200, 200));
            EXPECT_FALSE(anyContains(rects, 100, 100));
        }
    }
    // The painted window, and (besides the pointer's corner) nothing far from it.
    for (const auto& [x, y] : {std::pair{40, 30}, {139, 109}, {90, 70}})
        EXPECT_TRUE(anyContains(painted, x, y)) << x << "," << y;
    for (const auto& [x, y] : {std::pair{300, 20}, {20, 220}, {160, 120}})
        EXPECT_FALSE(anyContains(painted, x, y)) << x << "," << y;
    EXPECT_EQ(pixel(*pictures.back(), 90, 70), kBlue);
}

TEST(XcbStream, AWindowsFramesNameChangesInItsOwnPixelsAndAResizeChangesEverything)
{
    PrivateXServer server(false, "320x240x24");
    ASSERT_TRUE(server.isRunning());
    TestWindows windows;
    const auto target = windows.create(100, 60, 120, 90, kRed, true);
    auto record = std::make_shared<Window>();
    record->windowID = target;
    record->frame = Rect{100, 60, 120, 90};
    Capture capture;
    capture.start(ContentFilter::desktopIndependentWindow(record), configuration(128, 96));
    std::this_thread::sleep_for(300ms);
    // A corner of the window, in the window's own coordinates.
    windows.fill(target, kBlue, 30, 20);
    std::this_thread::sleep_for(300ms);
    // As an index, this is the first picture made after the resize. The pictures before it must
    // form a chain of changes, and the one at this index must start afresh.
    const std::size_t beforeResize = completePictures(*capture.recording).size();
    windows.resize(target, 100, 80);
    windows.fill(target, kRed, 100, 80);
    std::this_thread::sleep_for(400ms);
    capture.stop();

    const auto pictures = completePictures(*capture.recording);
    // These two checks guard the indexing below: the first makes pictures[beforeResize] exist, the
    // second makes pictures[beforeResize - 1] exist and gives the loop at least one pair to
    // compare.
    ASSERT_GT(pictures.size(), beforeResize);
    ASSERT_GE(beforeResize, 2u);
    std::vector<PixelRect> painted;
    for (std::size_t i = 1; i < beforeResize; ++i) {
        EXPECT_EQ(pictures[i]->changesAfter(), pictures[i - 1]->serial()) << "picture " << i;
        painted.insert(painted.end(), pictures[i]->changedRects().begin(), pictures[i]->changedRects().end());
    }
    EXPECT_TRUE(anyContains(painted, 0, 0));
    EXPECT_TRUE(anyContains(painted, 29, 19));
    EXPECT_FALSE(anyContains(painted, 60, 60));
    EXPECT_EQ(pictures[beforeResize]->changesAfter(), 0u) << "the first picture after the resize is new everywhere";
    EXPECT_EQ(pixel(*pictures[beforeResize - 1], 10, 10), kBlue);
}

TEST(XcbStream, ChangesItHasNoFrameForAreReportedAsSkipped)
{
    PrivateXServer server(false, "320x240x24");
    ASSERT_TRUE(server.isRunning());
    TestWindows windows;
    const auto window = windows.create(0, 0, 100, 100, kRed, true);
    Capture capture;
    // The recording keeps every frame it gets, as a writer too slow to let go of them would:
    // after the pool's six, the capture has nothing to grab into.
    capture.start(ContentFilter::display(firstDisplay(capture.service), {}), configuration(320, 240));
    // Repainting every 10 ms against a frame interval of about 33 ms means the screen has changed
    // again whenever a grab is due, so a missing frame can only come from the lack of a buffer,
    // not from a still screen.
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
        windows.fill(window, i % 2 ? kBlue : kRed, 100, 100);
        std::this_thread::sleep_for(10ms);
    }
    capture.stop();

    // The skipped grabs are counted on the samples that do arrive, so the total is a sum over all
    // of them, complete or not. Of about 45 due grabs six get a buffer, which leaves about 39,
    // between the bounds of 30 and 60.
    int64_t skipped = 0;
    for (const auto& frame : capture.recording->frames())
        skipped += skippedFramesOf(*frame);
    EXPECT_EQ(capture.recording->completeFrames(), 6);
    // About 45 grabs were due in 1.5 s at 30 fps, all on a changed screen.
    EXPECT_GE(skipped, 30) << "only " << skipped << " skipped grabs reported";
    EXPECT_LE(skipped, 60);
}

TEST(XcbStream, ACoveredWindowRecordsItsOwnPixels)
{
    PrivateXServer server(false, "320x240x24");
    ASSERT_TRUE(server.isRunning());
    TestWindows windows;
    const auto target = windows.create(20, 20, 120, 90, kRed, true);
    windows.create(0, 0, 320, 240, kBlue, true);  // covers it completely
    windows.sync();

    auto record = std::make_shared<Window>();
    record->windowID = target;
    record->frame = Rect{20, 20, 120, 90};
    Capture capture;
    capture.start(ContentFilter::desktopIndependentWindow(record), configuration(120, 90));
    std::this_thread::sleep_for(400ms);
    capture.stop();

    const auto picture = capture.recording->lastComplete();
    ASSERT_TRUE(picture);
    // Two opposite corners and the centre. Blue at any of them would mean that the grab had read
    // the screen, where the other window lies on top, and not the window itself.
    for (const auto& [x, y] : {std::pair{0, 0}, {60, 45}, {119, 89}})
        EXPECT_EQ(pixel(*picture->imageBuffer(), x, y), kRed) << x << "," << y;
}

// The server packs grabbed rows tightly; frames keep their own row length and size, so a
// window narrower or shorter than the recording is spread out and the rest is black.
struct WindowInFrame {
    const char* name;
    int windowWidth, windowHeight, frameWidth, frameHeight;
    friend void PrintTo(const WindowInFrame& c, std::ostream* os)
    {
        *os << c.windowWidth << "x" << c.windowHeight << " in " << c.frameWidth << "x" << c.frameHeight;
    }
};

class WindowInLargerFrame : public ::testing::TestWithParam<WindowInFrame> {};

TEST_P(WindowInLargerFrame, KeepsTheWindowsPixelsAndBlackElsewhere)
{
    const WindowInFrame c = GetParam();
    PrivateXServer server(false, "320x240x24");
    ASSERT_TRUE(server.isRunning());
    TestWindows windows;
    const auto target = windows.create(20, 20, c.windowWidth, c.windowHeight, kRed, true);
    windows.sync();
    auto record = std::make_shared<Window>();
    record->windowID = target;
    // The casts are required: brace initialisation does not allow an int variable to be narrowed
    // to double.
    record->frame = Rect{20, 20, static_cast<double>(c.windowWidth), static_cast<double>(c.windowHeight)};
    Capture capture;
    capture.start(ContentFilter::desktopIndependentWindow(record), configuration(c.frameWidth, c.frameHeight));
    std::this_thread::sleep_for(400ms);
    capture.stop();
    capture.stream.reset();  // the picture outlives the stream and its shared memory's X side

    const auto picture = capture.recording->lastComplete();
    ASSERT_TRUE(picture);
    const PixelBuffer& image = *picture->imageBuffer();
    ASSERT_EQ(image.width(), c.frameWidth);
    ASSERT_EQ(image.height(), c.frameHeight);
    const int right = c.windowWidth - 1;
    const int bottom = c.windowHeight - 1;
    for (const auto& [x, y] : {std::pair{0, 0}, {right, 0}, {0, bottom}, {right, bottom}})
        EXPECT_EQ(pixel(image, x, y), kRed) << x << "," << y;
    // Looks one pixel past the window's edge, but only in a direction where the frame has room.
    // For a window 101 wide in a frame of 130, column 101 is the first that must be black; rows
    // copied without their own length would smear red into it.
    if (c.frameWidth > c.windowWidth) {
        EXPECT_EQ(pixel(image, c.windowWidth, bottom), 0u);
    }
    if (c.frameHeight > c.windowHeight) {
        EXPECT_EQ(pixel(image, 0, c.windowHeight), 0u);
    }
    // The frame's last corner lies outside the window in every case, because each case has a frame
    // larger than its window in at least one direction.
    EXPECT_EQ(pixel(image, c.frameWidth - 1, c.frameHeight - 1), 0u);
}

// The cases pad in both directions, only below, and only to the right. In the first, a grabbed row
// is 101 × 4 = 404 bytes while the frame's pixels need 130 × 4 = 520, so rows cannot be copied as
// one block.
INSTANTIATE_TEST_SUITE_P(Sizes, WindowInLargerFrame,
                         ::testing::Values(WindowInFrame{"OddRowsSpreadOut", 101, 71, 130, 100},
                                           WindowInFrame{"AlignedRowsShort", 128, 90, 128, 96},
                                           WindowInFrame{"NarrowFullHeight", 100, 96, 128, 96}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(XcbStream, AClosedWindowEndsTheStreamWithAReason)
{
    PrivateXServer server(false, "320x240x24");
    ASSERT_TRUE(server.isRunning());
    TestWindows windows;
    const auto target = windows.create(20, 20, 120, 90, kRed, true);
    auto record = std::make_shared<Window>();
    record->windowID = target;
    record->frame = Rect{20, 20, 120, 90};
    Capture capture;
    capture.start(ContentFilter::desktopIndependentWindow(record), configuration(120, 90));
    std::this_thread::sleep_for(200ms);
    windows.destroy(target);

    ASSERT_TRUE(capture.recording->waitForFailure(3s));
    EXPECT_NE(capture.recording->failure().find("窗口已关闭"), std::string::npos) << capture.recording->failure();
    // Stopping a stream that has already ended must neither throw nor report the ending a second
    // time, hence the count of exactly one afterwards.
    capture.stop();
    EXPECT_EQ(capture.recording->failures(), 1);
}

// A window manager unmaps the windows it takes over (at its restart, say) and maps them
// again: that is no closed window. One that stays unmapped past the grace is.
struct Unmapping {
    const char* name;
    void (*act)(TestWindows& windows, xcb_window_t window);
    bool ends;
};

class UnmappedWindow : public ::testing::TestWithParam<Unmapping> {};

TEST_P(UnmappedWindow, EndsTheStreamOnlyWhenItStaysAway)
{
    const Unmapping c = GetParam();
    PrivateXServer server(true, "320x240x24");
    ASSERT_TRUE(server.isRunning());
    TestWindows windows;
    const auto target = windows.create(20, 20, 120, 90, kRed, false, "日志", "终端");
    std::this_thread::sleep_for(300ms);  // managed and shown by the window manager
    auto record = std::make_shared<Window>();
    record->windowID = target;
    record->frame = Rect{20, 20, 120, 90};
    Capture capture;
    capture.start(ContentFilter::desktopIndependentWindow(record), configuration(120, 90));
    std::this_thread::sleep_for(300ms);
    // Taken before the action, so the time measured includes all of it and can only come out
    // longer than the window was really away.
    const auto unmappedAt = std::chrono::steady_clock::now();
    c.act(windows, target);

    if (c.ends) {
        // The timeout has to stay longer than kUnmappedGrace, or the wait would give up before the
        // stream is due to end.
        ASSERT_TRUE(capture.recording->waitForFailure(6s));
        const auto after = std::chrono::steady_clock::now() - unmappedAt;
        EXPECT_GE(after, x11::GrabTarget::kUnmappedGrace - 100ms);
        EXPECT_NE(capture.recording->failure().find("窗口已关闭"), std::string::npos) << capture.recording->failure();
    } else {
        // Waits for the whole grace and 1.5 s more, so a stream that merely ends late is caught
        // too. Surviving is not enough, though: the repaint below shows that it still follows the
        // same window.
        EXPECT_FALSE(capture.recording->waitForFailure(x11::GrabTarget::kUnmappedGrace + 1500ms))
            << capture.recording->failure();
        // Still recording the window: a change shows up in a new picture.
        const int before = capture.recording->completeFrames();
        windows.fill(target, kBlue, 120, 90);
        std::this_thread::sleep_for(500ms);
        EXPECT_GT(capture.recording->completeFrames(), before);
        const auto picture = capture.recording->lastComplete();
        ASSERT_TRUE(picture);
        EXPECT_EQ(pixel(*picture->imageBuffer(), 60, 45), kBlue);
    }
    capture.stop();
}

// The 700 ms in the second case must stay shorter than kUnmappedGrace, or the stream would rightly
// end. An ASSERT inside a lambda returns only from that lambda, so if the restart command fails
// the test is marked failed but runs on.
INSTANTIATE_TEST_SUITE_P(
    Each, UnmappedWindow,
    ::testing::Values(
        Unmapping{"WindowManagerRestarts",
                  [](TestWindows&, xcb_window_t) { ASSERT_EQ(std::system("openbox --restart"), 0); }, false},
        Unmapping{"MappedAgainSoon",
                  [](TestWindows& windows, xcb_window_t window) {
                      windows.unmap(window);
                      std::this_thread::sleep_for(700ms);
                      windows.map(window);
                  },
                  false},
        Unmapping{"StaysUnmapped", [](TestWindows& windows, xcb_window_t window) { windows.unmap(window); }, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(XcbStream, LosingTheServerEndsTheStreamWithAReason)
{
    PrivateXServer server(false, "320x240x24");
    ASSERT_TRUE(server.isRunning());
    Capture capture;
    capture.start(ContentFilter::display(firstDisplay(capture.service), {}), configuration(320, 240));
    std::this_thread::sleep_for(200ms);
    server.kill();

    ASSERT_TRUE(capture.recording->waitForFailure(3s));
    // The text has to differ from that of a closed window, so the user can tell a lost connection
    // from a window that went away.
    EXPECT_NE(capture.recording->failure().find("连接已断开"), std::string::npos) << capture.recording->failure();
    capture.stop();
    EXPECT_EQ(capture.recording->failures(), 1);
}

TEST(XcbStream, AMissingWindowCannotStart)
{
    PrivateXServer server(false, "320x240x24");
    ASSERT_TRUE(server.isRunning());
    auto record = std::make_shared<Window>();
    record->windowID = 0x7fffff;  // no such window
    Capture capture;
    // Built by hand instead of through Capture::start(), so that EXPECT_THROW covers
    // startCapture() alone: making the stream for an unknown window must succeed, and only
    // starting it may fail.
    capture.stream = capture.service.makeStream(ContentFilter::desktopIndependentWindow(record), configuration(100, 100),
                                                capture.recording.get());
    EXPECT_THROW(tarvo::testing::awaitTask(capture.stream->startCapture()), Error);
}

namespace {

constexpr uint32_t kGreen = 0x00ff00;
constexpr uint32_t kWhite = 0xffffff;
constexpr uint32_t kBlack = 0x000000;

// A 320×240 display, black but for four coloured quarters of the area 40,30 160×120.
struct QuarteredScreen {
    PrivateXServer server{false, "320x240x24"};
    TestWindows windows;
    static constexpr Rect kArea{40, 30, 160, 120};

    QuarteredScreen()
    {
        windows.create(0, 0, 320, 240, kBlack, true);  // over the root's weave
        windows.create(40, 30, 80, 60, kRed, true);
        windows.create(120, 30, 80, 60, kBlue, true);
        windows.create(40, 90, 80, 60, kGreen, true);
        windows.create(120, 90, 80, 60, kWhite, true);
        windows.sync();
    }
};

// The output size equals the region's size, so one screen pixel becomes one picture pixel and no
// scaling blurs the comparison. Fractions of a size are cut off by the casts.
StreamConfiguration regionConfiguration(const Rect& region, bool cursor = false)
{
    StreamConfiguration c = configuration(static_cast<int>(region.width), static_cast<int>(region.height), cursor);
    c.sourceRect = region;
    return c;
}

}  // namespace

TEST(XcbRegion, FramesAreTheRegionsSizeAndShowExactlyThatArea)
{
    QuarteredScreen screen;
    ASSERT_TRUE(screen.server.isRunning());
    Capture capture;
    capture.start(ContentFilter::display(firstDisplay(capture.service), {}), regionConfiguration(QuarteredScreen::kArea));
    std::this_thread::sleep_for(300ms);
    capture.stop();

    const auto picture = capture.recording->lastComplete();
    ASSERT_TRUE(picture && picture->imageBuffer());
    const PixelBuffer& image = *picture->imageBuffer();
    EXPECT_EQ(image.width(), 160);
    EXPECT_EQ(image.height(), 120);
    // Each corner pixel is its quarter's: a grab one pixel off would show black there.
    EXPECT_EQ(pixel(image, 0, 0), kRed);
    EXPECT_EQ(pixel(image, 159, 0), kBlue);
    EXPECT_EQ(pixel(image, 0, 119), kGreen);
    EXPECT_EQ(pixel(image, 159, 119), kWhite);
    // The middle is checked as well: (79, 59) is the last pixel of the red quarter and (80, 60)
    // the first of the white one, at 119,89 and 120,90 on the screen.
    EXPECT_EQ(pixel(image, 79, 59), kRed);
    EXPECT_EQ(pixel(image, 80, 60), kWhite);
}

TEST(XcbRegion, ARegionOutsideTheDisplayCannotStart)
{
    PrivateXServer server(false, "320x240x24");
    ASSERT_TRUE(server.isRunning());
    Capture capture;
    const auto display = firstDisplay(capture.service);
    try {
        // 200 + 160 = 360 goes past the width of 320, while 100 + 120 = 220 still fits the height
        // of 240, so only the right edge is crossed.
        capture.start(ContentFilter::display(display, {}), regionConfiguration(Rect{200, 100, 160, 120}));
        FAIL() << "a region past the display's right edge started";
    } catch (const Error& e) {
        EXPECT_NE(e.description().find("区域"), std::string::npos) << e.description();
    }
}

// The pointer is drawn where it is relative to the region, and not at all while its hotspot
// is outside, even where its picture would reach in.
TEST(XcbRegion, ThePointerIsDrawnOnlyInsideTheRegion)
{
    PrivateXServer server(false, "320x240x24");
    ASSERT_TRUE(server.isRunning());
    TestWindows windows;
    windows.create(0, 0, 320, 240, kRed, true);
    windows.sync();
    // Covers x 100 to 199 and y 80 to 159. The places outside, x 203 and y 77, are only a few
    // pixels away, near enough for part of a pointer's picture to overlap the region.
    const Rect region{100, 80, 100, 80};
    struct Place {
        const char* name;
        int x, y;
        bool drawn;
    };
    for (const Place& place : {Place{"inside", 140, 120, true}, Place{"just right of it", 203, 120, false},
                               Place{"just above it", 140, 77, false}}) {
        SCOPED_TRACE(place.name);
        windows.warpPointer(place.x, place.y);
        windows.sync();
        // Each place gets a new capture after the pointer has moved, so no picture from an earlier
        // place can be mistaken for this one.
        Capture capture;
        capture.start(ContentFilter::display(firstDisplay(capture.service), {}), regionConfiguration(region, true));
        std::this_thread::sleep_for(300ms);
        capture.stop();
        const auto picture = capture.recording->lastComplete();
        ASSERT_TRUE(picture && picture->imageBuffer());
        const PixelBuffer& image = *picture->imageBuffer();
        int notRed = 0;
        int nearest = 1 << 30;  // squared distance of a pointer pixel from the pointer's place
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (pixel(image, x, y) != kRed) {
                    ++notRed;
                    // Turns the pointer's screen position into the region's coordinates: 140,120
                    // becomes 40,40. A limit of 9 on the squared distance means that some pointer
                    // pixel lies within 3 pixels of that point; the hotspot itself may be
                    // transparent.
                    const int dx = x - (place.x - 100);
                    const int dy = y - (place.y - 80);
                    nearest = std::min(nearest, dx * dx + dy * dy);
                }
        if (place.drawn) {
            EXPECT_GT(notRed, 10);
            EXPECT_LE(nearest, 9) << "the pointer is drawn away from its place in the region";
        } else {
            EXPECT_EQ(notRed, 0);
        }
    }
}

// Changes on both sides of a still region are none of its business: a single box around them
// covers the region, which must neither look changed nor hide a change inside it.
TEST(XcbRegion, OnlyChangesInsideTheRegionMakeCompleteFrames)
{
    PrivateXServer server(false, "320x240x24");
    ASSERT_TRUE(server.isRunning());
    TestWindows windows;
    windows.create(0, 0, 320, 240, kBlack, true);
    const auto left = windows.create(0, 100, 40, 40, kRed, true);
    const auto right = windows.create(280, 100, 40, 40, kRed, true);
    const auto inside = windows.create(150, 100, 20, 20, kRed, true);
    windows.sync();
    Capture capture;
    capture.start(ContentFilter::display(firstDisplay(capture.service), {}), regionConfiguration(Rect{100, 60, 120, 120}));
    auto flashOutside = [&](std::chrono::milliseconds length) {
        const auto until = std::chrono::steady_clock::now() + length;
        for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
            // The sequence is right blue, left blue, right red, left red, so every fill really
            // changes its window. Filling a window with the colour it already has might not count
            // as a change.
            windows.fill(i % 2 ? left : right, i % 4 < 2 ? kBlue : kRed, 40, 40);
            windows.sync();
            std::this_thread::sleep_for(10ms);
        }
    };
    std::this_thread::sleep_for(200ms);
    flashOutside(1s);
    // Read before the window inside is painted, so it counts only what the region produced while
    // everything around it was flashing.
    const int stillRegion = capture.recording->completeFrames();
    windows.fill(inside, kGreen, 20, 20);
    windows.sync();
    // The flashing goes on after the green fill, so the inner change reaches the capture mixed
    // with outer ones, the case where it could be lost.
    flashOutside(400ms);
    capture.stop();

    EXPECT_LE(stillRegion, 2) << "a still region was grabbed again for changes outside it";
    const auto picture = capture.recording->lastComplete();
    ASSERT_TRUE(picture);
    // The inner window starts at 150,100 and the region at 100,60, so (60, 50) in the picture is
    // 160,110 on the screen, the middle of that window.
    EXPECT_EQ(pixel(*picture->imageBuffer(), 60, 50), kGreen) << "the change inside the region was missed";
}
