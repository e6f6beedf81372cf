#include "platform/x11/XcbStream.h"

#include "platform/Error.h"
#include "platform/x11/CursorOverlay.h"
#include "platform/x11/GrabTarget.h"
#include "platform/x11/ScreenDamage.h"
#include "platform/x11/ShmFramePool.h"

#include <QCoro/QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <xcb/xfixes.h>

#include <algorithm>
#include <chrono>
#include <optional>

namespace tarvo::x11 {

namespace {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC, the host clock

// While paused: how often the server is still asked whether the source is there, and an idle
// frame tells the recipient the recording stands at its pause.
constexpr auto kPausedPoll = std::chrono::milliseconds(250);

std::vector<Attachments> frameAttachments(FrameStatus status, int64_t skipped = 0)
{
    Attachments attachments{{kFrameStatusKey, static_cast<int64_t>(status)}};
    if (skipped > 0)
        attachments.emplace(kSkippedFramesKey, skipped);
    return {std::move(attachments)};
}

// Damaged rectangles of the grabbed drawable as rectangles of the frame: moved by (dx, dy)
// and cut to its `width` × `height`.
std::vector<PixelRect> inFrame(const std::vector<PixelRect>& damaged, int dx, int dy, int width, int height)
{
    std::vector<PixelRect> rects;
    for (const PixelRect& r : damaged) {
        const int left = std::max(r.x + dx, 0);
        const int top = std::max(r.y + dy, 0);
        const int right = std::min(r.x + dx + r.width, width);
        const int bottom = std::min(r.y + dy + r.height, height);
        if (left < right && top < bottom)
            rects.push_back({left, top, right - left, bottom - top});
    }
    return rects;
}

}  // namespace

XcbStream::XcbStream(ContentFilter filter, StreamConfiguration configuration, StreamDelegate* delegate,
                     ComputerSoundFactory makeAudio)
    : filter_(std::move(filter)), configuration_(configuration), delegate_(delegate), makeAudio_(std::move(makeAudio))
{
}

XcbStream::~XcbStream() { stop(); }

void XcbStream::addStreamOutput(std::shared_ptr<StreamOutput> output, StreamOutputType type,
                                SerialQueue& sampleHandlerQueue)
{
    outputs_.add(std::move(output), type, sampleHandlerQueue, configuration_.capturesAudio);
}

QCoro::Task<> XcbStream::prepareCapture()
{
    if (thread_.joinable())
        throw PlatformError("录制已经开始");
    connect();
    if (pool_)
        co_return;
    // Made before the co_await: GCC 12 destroys a lambda's captures twice when the lambda is a
    // temporary inside the awaited expression.
    QFuture<std::exception_ptr> making = QtConcurrent::run([this] {
        try {
            makeFrames();
            return std::exception_ptr();
        } catch (...) {
            return std::current_exception();
        }
    });
    if (const std::exception_ptr failure = co_await making)
        std::rethrow_exception(failure);
}

QCoro::Task<> XcbStream::startCapture()
{
    // Done once the frames are made and the first grab is due: the recording's clock starts
    // with its first picture, not a few hundred milliseconds before it.
    QFuture<void> ready = ready_.future();
    start();
    co_await ready;
}

QCoro::Task<> XcbStream::stopCapture()
{
    stop();
    co_return;
}

void XcbStream::setPaused(bool paused)
{
    {
        std::lock_guard lock(mutex_);
        paused_ = paused;
    }
    wake_.notify_all();
    if (audio_)
        audio_->setPaused(paused);
}

void XcbStream::connect()
{
    if (target_)
        return;
    if (configuration_.width < 2 || configuration_.height < 2)
        throw PlatformError("录制尺寸无效");
    x_ = XcbConnection::open();
    target_ = std::make_unique<GrabTarget>(*x_, filter_, configuration_.sourceRect);
    if (configuration_.capturesAudio) {
        if (!makeAudio_)
            throw PlatformError("没有可用的系统声音录制");
        audio_ = makeAudio_(configuration_.soundApplications);
        // Sound that arrives before the first picture waits for it in the recipient, which
        // keeps what the picture's time says belongs to the file.
        audio_->start([this](const SampleBuffer::Ptr& sample) { deliver(sample, StreamOutputType::audio); },
                      [this](std::exception_ptr error) { failOnce(describe(error)); });
    }
}

void XcbStream::makeFrames()
{
    const int width = configuration_.width;
    const int height = configuration_.height;
    auto pool = std::make_unique<ShmFramePool>(*x_, width, height, std::max(1, configuration_.queueDepth));
    pool->warmUp(target_->drawable(), target_->x(), target_->y(), target_->width(width), target_->height(height));
    pool_ = std::move(pool);
}

void XcbStream::start()
{
    if (thread_.joinable())
        throw PlatformError("录制已经开始");
    connect();
    ready_.start();
    thread_ = std::thread([this] {
        if (awaitSound())
            run();
        ready_.finish();  // also when the capture ended before its first grab
    });
}

void XcbStream::stop()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
    if (audio_)
        audio_->stop();
    // Samples already handed to the outputs' queues name this stream; let them run before it goes.
    outputs_.drain();
    pool_.reset();
    target_.reset();
}

void XcbStream::deliver(const SampleBuffer::Ptr& sample, StreamOutputType type)
{
    outputs_.deliver(*this, sample, type);
}

void XcbStream::failOnce(const std::string& description)
{
    if (failed_.exchange(true))
        return;
    if (delegate_)
        delegate_->streamDidStopWithError(*this, std::make_exception_ptr(PlatformError(description)));
}

bool XcbStream::awaitSound()
{
    if (!audio_)
        return true;
    const auto soundStarts =
        Clock::time_point(std::chrono::nanoseconds(audio_->soundStartsAt().converted(kHostTimescale).value));
    std::unique_lock lock(mutex_);
    return !wake_.wait_until(lock, soundStarts, [&] { return stopping_; });
}

// What the capture loop carries from one frame to the next.
struct XcbStream::Loop {
    Loop(XcbConnection& x, GrabTarget& target, const StreamConfiguration& configuration)
        : interval(configuration.minimumFrameInterval.isNumeric() ? configuration.minimumFrameInterval
                                                                   : MediaTime::make(1, 60)),
          period(interval.converted(kHostTimescale).value),
          showsCursor(configuration.showsCursor && x.hasXFixes()),
          damage(x, target.isWindow() ? target.pointerWindow() : target.drawable())
    {
    }

    const MediaTime interval;
    const std::chrono::nanoseconds period;
    const bool showsCursor;
    CursorOverlay cursor;
    ScreenDamage damage;

    // Frame times are counted on a fixed grid from the start: a loop that runs a little late
    // every time (a loaded machine) passes over whole frame times although no single wake-up
    // is a full frame late.
    Clock::time_point next;
    Clock::time_point origin;
    int64_t lastSlot = -1;
    bool wasPaused = false;

    bool dirty = true;  // the first frame is always complete
    int pointerX = 0;
    int pointerY = 0;
    int lastPointerX = -1;
    int lastPointerY = -1;
    bool pointerInside = false;
    std::shared_ptr<PixelBuffer> lastFrame;
    // What each frame changed from the one before, for a writer that converts only that:
    // the last frame's serial and pointer, and whether the next frame must count as
    // changed everywhere (the first, after a resume, a resize, a failed grab).
    uint64_t lastSerial = 0;
    std::optional<PixelRect> lastCursorArea;
    bool cursorChanged = false;
    bool changedEverywhere = true;
    uint16_t lastGrabWidth = 0;
    uint16_t lastGrabHeight = 0;
    // Changed pictures not taken since the last delivered frame; the next frame says so.
    int64_t skipped = 0;
};

void XcbStream::run()
{
    try {
        if (!pool_)
            makeFrames();
        Loop loop(*x_, *target_, configuration_);
        if (loop.showsCursor) {
            xcb_xfixes_select_cursor_input(x_->get(), x_->root(), XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
            loop.cursor.refresh(*x_);
        }
        xcb_flush(x_->get());
        ready_.finish();
        loop.next = loop.origin = Clock::now();
        while (const auto tick = awaitTick(loop)) {
            takeEvents(loop);
            if (sourceLost())
                return;
            if (tick->paused) {
                deliverIdle(loop, hostTimeNow());
                continue;
            }
            followPointer(loop);
            const MediaTime now = hostTimeNow();
            if (!loop.dirty || target_->isPaused()) {
                deliverIdle(loop, now);
                continue;
            }
            // The screen kept changing while grabs were missed: each is a picture the file lacks.
            loop.skipped += tick->missed;
            grabAndDeliver(loop, now);
        }
        // Skips since the last frame still count, though no new picture follows them.
        if (loop.skipped > 0)
            deliverIdle(loop, hostTimeNow(), loop.skipped);
    } catch (...) {
        failOnce(describe(std::current_exception()));
    }
}

std::optional<XcbStream::Tick> XcbStream::awaitTick(Loop& loop)
{
    bool paused = false;
    {
        std::unique_lock lock(mutex_);
        if (wake_.wait_until(lock, loop.next, [&] { return stopping_ || paused_ != loop.wasPaused; }) && stopping_)
            return std::nullopt;
        paused = paused_;
    }
    if (paused != loop.wasPaused) {
        loop.wasPaused = paused;
        if (!paused) {
            // Resumed: a picture at once, and a new grid of frame times from it; the paused
            // time holds no missed frames.
            loop.next = loop.origin = Clock::now();
            loop.lastSlot = -1;
            loop.dirty = true;
            loop.changedEverywhere = true;
        }
    }
    if (paused) {
        loop.next = Clock::now() + kPausedPoll;
        loop.lastSlot = -1;
    }
    // Frame times that passed without a grab, while this thread could not run.
    const auto woke = Clock::now();
    const int64_t slot = (woke - loop.origin) / loop.period;
    const int64_t missed = loop.lastSlot >= 0 ? std::max<int64_t>(slot - loop.lastSlot - 1, 0) : 0;
    if (!paused) {
        loop.lastSlot = slot;
        loop.next += loop.period;
        if (woke > loop.next)
            loop.next = woke + loop.period;  // fell behind: keep the pace, don't catch up in a burst
    }
    return Tick{paused, missed};
}

void XcbStream::takeEvents(Loop& loop)
{
    XcbConnection& x = *x_;
    GrabTarget& target = *target_;
    while (Reply<xcb_generic_event_t> event{xcb_poll_for_event(x.get())}) {
        const uint8_t type = event->response_type & 0x7f;
        if (loop.damage.isNotify(*event)) {
            const auto& e = reinterpret_cast<const xcb_damage_notify_event_t&>(*event);
            if (target.isWindow() || target.touches(e.area.x, e.area.y, e.area.width, e.area.height))
                loop.dirty = true;
        } else if (loop.showsCursor && type == x.xfixesEventBase() + XCB_XFIXES_CURSOR_NOTIFY) {
            loop.cursor.refresh(x);
            loop.cursorChanged = true;
            loop.dirty = loop.dirty || loop.pointerInside;
        } else if (target.handle(*event)) {
            loop.dirty = true;  // mapped again or resized: show it as it is now
            loop.changedEverywhere = true;
        }
    }
}

bool XcbStream::sourceLost()
{
    if (x_->isBroken()) {
        failOnce("与图形桌面（X 服务器）的连接已断开");
        return true;
    }
    if (const auto failure = target_->failure()) {
        failOnce(*failure);
        return true;
    }
    return false;
}

void XcbStream::followPointer(Loop& loop)
{
    loop.pointerX = 0;
    loop.pointerY = 0;
    if (!loop.showsCursor)
        return;
    XcbConnection& x = *x_;
    GrabTarget& target = *target_;
    auto pointer = reply<xcb_query_pointer_reply_t>(x.get(), xcb_query_pointer_reply,
                                                    xcb_query_pointer(x.get(), target.pointerWindow()));
    if (!pointer)
        return;
    loop.pointerX = pointer->win_x + target.pointerOffsetX();
    loop.pointerY = pointer->win_y + target.pointerOffsetY();
    const bool inside = pointer->same_screen && loop.pointerX >= 0 && loop.pointerY >= 0
        && loop.pointerX < configuration_.width && loop.pointerY < configuration_.height;
    if ((inside || loop.pointerInside) && (loop.pointerX != loop.lastPointerX || loop.pointerY != loop.lastPointerY))
        loop.dirty = true;
    loop.pointerInside = inside;
}

void XcbStream::grabAndDeliver(Loop& loop, const MediaTime& now)
{
    GrabTarget& target = *target_;
    const int width = configuration_.width;
    const int height = configuration_.height;
    auto* frame = pool_->acquire();
    if (!frame) {
        ++loop.skipped;  // every frame is still held downstream: the change stays pending
        return;
    }
    loop.damage.take();
    const uint16_t w = target.width(width);
    const uint16_t h = target.height(height);
    const bool grabbed = w != 0 && h != 0
        && ShmFramePool::grab(*frame, target.drawable(), target.x(), target.y(), w, h);
    const auto damaged = loop.damage.collect();
    if (!grabbed) {
        loop.changedEverywhere = true;  // what was taken from the damage is in no frame
        return;  // a window changing size or state: its events say what became of it
    }
    std::vector<PixelRect> changed;
    if (damaged)
        changed = inFrame(*damaged, target.pointerOffsetX(), target.pointerOffsetY(), width, height);
    std::optional<PixelRect> cursorArea;
    if (loop.showsCursor && loop.pointerInside) {
        loop.cursor.blend(*frame->pixels, loop.pointerX, loop.pointerY);
        cursorArea = loop.cursor.area(loop.pointerX, loop.pointerY);
    }
    // A pointer that moved or changed shape: where the last frame had it, and where this one
    // has it.
    if (cursorArea != loop.lastCursorArea || loop.cursorChanged) {
        for (const auto& area : {loop.lastCursorArea, cursorArea})
            if (area)
                changed.push_back(*area);
    }
    loop.lastCursorArea = cursorArea;
    loop.cursorChanged = false;
    const bool known = damaged && !loop.changedEverywhere && w == loop.lastGrabWidth && h == loop.lastGrabHeight;
    const uint64_t serial = PixelBuffer::newSerial();
    frame->pixels->setChanges(serial, known ? loop.lastSerial : 0, std::move(changed));
    loop.lastSerial = serial;
    loop.changedEverywhere = false;
    loop.lastGrabWidth = w;
    loop.lastGrabHeight = h;
    loop.lastPointerX = loop.pointerX;
    loop.lastPointerY = loop.pointerY;
    loop.dirty = false;
    loop.lastFrame = frame->pixels;
    deliver(SampleBuffer::makeVideo(loop.lastFrame, SampleTiming{loop.interval, now, MediaTime::invalid()},
                                    frameAttachments(FrameStatus::complete, loop.skipped)),
            StreamOutputType::screen);
    loop.skipped = 0;
}

void XcbStream::deliverIdle(const Loop& loop, const MediaTime& at, int64_t skipped)
{
    if (!loop.lastFrame)
        return;
    deliver(SampleBuffer::makeVideo(loop.lastFrame, SampleTiming{loop.interval, at, MediaTime::invalid()},
                                    frameAttachments(FrameStatus::idle, skipped)),
            StreamOutputType::screen);
}

}  // namespace tarvo::x11
