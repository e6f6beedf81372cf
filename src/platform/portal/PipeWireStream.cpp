/*
 * Receives a screen cast's pictures from a PipeWire node and hands each one to a callback without
 * copying it. The constructor connects a stream and starts PipeWire's own thread; on that thread
 * the stream agrees on a format, after which each filled buffer is checked, cut to its crop region
 * and lent out. Callers first wait for the agreed size, then install handlers and, if wanted, a
 * periodic tick. Two locks divide the state: the loop lock guards the handlers and the failure
 * text, while formatMutex_ guards the size and the failed flag that the waiting thread watches.
 * Where both are needed, the loop lock is taken first.
 */
#include "platform/portal/PipeWireStream.h"

#include "platform/Error.h"

// SPA's inline C helpers trip C++ warnings that are not ours to fix.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wpedantic"
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#pragma GCC diagnostic pop

#include <unistd.h>

#include <array>
#include <cstring>

namespace tarvo::portal {

namespace {

using namespace std::chrono_literals;

// A renegotiation pauses the stream for milliseconds; a producer that went away leaves it
// paused for good, without an error. A second is well inside the 2 s the user waits at most.
constexpr auto kPauseGrace = 1000ms;
// The largest width or height offered to the producer. At 4 bytes a pixel a tightly packed row is
// then at most 65536 bytes, so the stride arithmetic in handle() fits an int.
constexpr int kMaxSide = 16384;

struct ThreadLoopFree {
    void operator()(pw_thread_loop* loop) const noexcept { pw_thread_loop_destroy(loop); }
};
struct ContextFree {
    void operator()(pw_context* context) const noexcept { pw_context_destroy(context); }
};
// A core is released by disconnecting it, which ends the connection made over the portal's
// descriptor.
struct CoreFree {
    void operator()(pw_core* core) const noexcept { pw_core_disconnect(core); }
};
struct StreamFree {
    void operator()(pw_stream* stream) const noexcept { pw_stream_destroy(stream); }
};

// The variants with alpha and with a padding byte share one order, because only the position of
// the colour bytes matters for the copy. A format outside this list gives nothing, which
// paramChanged turns into a failure. The list must match the formats the constructor offers.
std::optional<PixelOrder> orderOf(uint32_t format)
{
    switch (format) {
    case SPA_VIDEO_FORMAT_BGRx:
    case SPA_VIDEO_FORMAT_BGRA:
        return PixelOrder::bgrx;
    case SPA_VIDEO_FORMAT_RGBx:
    case SPA_VIDEO_FORMAT_RGBA:
        return PixelOrder::rgbx;
    case SPA_VIDEO_FORMAT_xRGB:
    case SPA_VIDEO_FORMAT_ARGB:
        return PixelOrder::xrgb;
    case SPA_VIDEO_FORMAT_xBGR:
    case SPA_VIDEO_FORMAT_ABGR:
        return PixelOrder::xbgr;
    default:
        return std::nullopt;
    }
}

// Splits a duration into the whole seconds and remaining nanoseconds that PipeWire's timers take:
// 1000 ms becomes 1 s and 0 ns, 1/60 s becomes 0 s and 16666666 ns.
timespec timespecOf(std::chrono::nanoseconds duration)
{
    const auto ns = duration.count();
    timespec value{};
    value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    return value;
}

// Holds the loop's lock for a scope. PipeWire holds the same lock while it dispatches callbacks,
// so nothing in StreamEvents runs meanwhile, and state that the callbacks use can be changed from
// another thread.
class LoopLock {
public:
    explicit LoopLock(pw_thread_loop* loop) : loop_(loop) { pw_thread_loop_lock(loop_); }
    ~LoopLock() { pw_thread_loop_unlock(loop_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pw_thread_loop* loop_;
};

}  // namespace

// The member order matters: when the constructor throws, the class's destructor does not run and
// these members are destroyed in reverse, stream before core before context before thread. Each
// object lives on the one declared above it.
struct PipeWireStream::Loop {
    std::unique_ptr<pw_thread_loop, ThreadLoopFree> thread;
    std::unique_ptr<pw_context, ContextFree> context;
    std::unique_ptr<pw_core, CoreFree> core;
    std::unique_ptr<pw_stream, StreamFree> stream;
    spa_hook coreListener{};
    spa_hook streamListener{};
    // PipeWire keeps pointers to the hooks and the event tables rather than copies, so they live
    // here as long as the stream and core they are registered with.
    pw_core_events coreEvents{};
    pw_stream_events streamEvents{};
    bool started = false;
};

// PipeWire's callbacks, on the loop's thread.
struct StreamEvents {
    // A stream also passes through paused and unconnected while it is being set up, so these two
    // states count only once it has streamed. Streaming again within the grace period disarms the
    // watch, so a renegotiation goes unnoticed.
    static void stateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error)
    {
        auto& self = *static_cast<PipeWireStream*>(data);
        switch (state) {
        case PW_STREAM_STATE_STREAMING:
            self.streamed_ = true;
            self.armPauseWatch(false);
            break;
        case PW_STREAM_STATE_PAUSED:
            if (self.streamed_)
                self.armPauseWatch(true);
            break;
        case PW_STREAM_STATE_ERROR:
            self.fail(std::string("屏幕画面的数据流出错：") + (error ? error : "未知错误"));
            break;
        case PW_STREAM_STATE_UNCONNECTED:
            if (self.streamed_)
                self.fail("屏幕画面的数据流已断开");
            break;
        default:
            break;
        }
    }

    // Runs when a format is agreed, and again when it is renegotiated. It answers with the buffers
    // and metadata wanted, then publishes the size, which releases waitForFormat().
    static void paramChanged(void* data, uint32_t id, const spa_pod* param)
    {
        auto& self = *static_cast<PipeWireStream*>(data);
        // A null param means the format was cleared, not that a new one was agreed.
        if (id != SPA_PARAM_Format || !param)
            return;
        uint32_t mediaType = 0;
        uint32_t mediaSubtype = 0;
        if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video
            || mediaSubtype != SPA_MEDIA_SUBTYPE_raw)
            return;
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0)
            return;
        const auto order = orderOf(info.format);
        if (!order || info.size.width < 1 || info.size.height < 1) {
            self.fail("桌面提供的屏幕画面格式无法录制");
            return;
        }
        // Needs no mutex: it is written here and read in handle(), both on the loop's thread.
        self.order_ = *order;

        // Shared memory only: no GPU buffers are imported yet.
        std::array<uint8_t, 1024> storage{};
        // The params built below point into this storage, so it has to outlive the
        // pw_stream_update_params call.
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage.data(), static_cast<uint32_t>(storage.size()));
        // The data types are numbered, and the param takes a mask with one bit for each accepted
        // type.
        const int dataTypes = (1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr);
        std::array<const spa_pod*, 3> params{};
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(8, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
            SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(dataTypes)));
        params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
            SPA_PARAM_META_size, SPA_POD_Int(static_cast<int>(sizeof(spa_meta_header)))));
        // A window's stream (GNOME's) is a larger picture with the window's place in it.
        params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoCrop),
            SPA_PARAM_META_size, SPA_POD_Int(static_cast<int>(sizeof(spa_meta_region)))));
        pw_stream_update_params(self.loop_->stream.get(), params.data(), static_cast<uint32_t>(params.size()));

        {
            // The size is read by waitForFormat() on the caller's thread, which does not hold the
            // loop lock while it waits.
            std::lock_guard lock(self.formatMutex_);
            self.size_ = PipeWireStream::Size{static_cast<int>(info.size.width), static_cast<int>(info.size.height)};
        }
        self.formatAgreed_.notify_all();
    }

    // Empties the queue, since one call may stand for several buffers. Each buffer goes back to
    // the producer right after handle() returns, so a picture's memory is valid only during the
    // handler's call; a handler that wants to keep it must copy it.
    static void process(void* data)
    {
        auto& self = *static_cast<PipeWireStream*>(data);
        pw_stream* stream = self.loop_->stream.get();
        while (pw_buffer* buffer = pw_stream_dequeue_buffer(stream)) {
            self.handle(*buffer->buffer);
            pw_stream_queue_buffer(stream, buffer);
        }
    }

    // Only an error on the core itself means the connection is lost; errors on other objects are
    // passed over here.
    static void coreError(void* data, uint32_t id, int, int, const char* message)
    {
        if (id == PW_ID_CORE)
            static_cast<PipeWireStream*>(data)->fail(std::string("与 PipeWire 的连接出错：") + (message ? message : ""));
    }

    // Fires when a pause has lasted kPauseGrace without the stream resuming.
    static void pauseTimeout(void* data, uint64_t)
    {
        static_cast<PipeWireStream*>(data)->fail("屏幕画面来源已停止（桌面的录屏服务不再发送画面）");
    }

    static void tick(void* data, uint64_t)
    {
        auto& self = *static_cast<PipeWireStream*>(data);
        if (self.onTick_)
            self.onTick_();
    }
};

// Takes ownership of `fd`, also when it throws: until the core takes the descriptor over, each
// failure closes it by hand. Listeners and timers are set up before the thread starts, which is
// why no loop lock is taken here.
PipeWireStream::PipeWireStream(int fd, uint32_t node, int maxFps) : loop_(std::make_unique<Loop>())
{
    // Initialises the library once per process, however many streams are made; a local static is
    // initialised by one thread while others wait.
    static const bool initialised = [] {
        pw_init(nullptr, nullptr);
        return true;
    }();
    (void)initialised;

    loop_->thread.reset(pw_thread_loop_new("tarvo-capture", nullptr));
    if (!loop_->thread) {
        ::close(fd);
        throw PlatformError("无法创建 PipeWire 线程");
    }
    loop_->context.reset(pw_context_new(pw_thread_loop_get_loop(loop_->thread.get()), nullptr, 0));
    if (!loop_->context) {
        ::close(fd);
        throw PlatformError("无法创建 PipeWire 上下文");
    }
    // The core owns the descriptor from here on, also when it cannot connect.
    loop_->core.reset(pw_context_connect_fd(loop_->context.get(), fd, nullptr, 0));
    if (!loop_->core)
        throw PlatformError("无法连接桌面的 PipeWire 屏幕流");
    loop_->coreEvents.version = PW_VERSION_CORE_EVENTS;
    loop_->coreEvents.error = StreamEvents::coreError;
    pw_core_add_listener(loop_->core.get(), &loop_->coreListener, &loop_->coreEvents, this);

    loop_->stream.reset(pw_stream_new(loop_->core.get(), "tarvo-capture",
                                      pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                        PW_KEY_MEDIA_ROLE, "Screen", nullptr)));
    if (!loop_->stream)
        throw PlatformError("无法创建 PipeWire 屏幕流");
    loop_->streamEvents.version = PW_VERSION_STREAM_EVENTS;
    loop_->streamEvents.state_changed = StreamEvents::stateChanged;
    loop_->streamEvents.param_changed = StreamEvents::paramChanged;
    loop_->streamEvents.process = StreamEvents::process;
    pw_stream_add_listener(loop_->stream.get(), &loop_->streamListener, &loop_->streamEvents, this);

    // Both timers are created unarmed. armPauseWatch() and setTicker() set their times.
    pauseTimer_ = pw_loop_add_timer(pw_thread_loop_get_loop(loop_->thread.get()), StreamEvents::pauseTimeout, this);
    tickTimer_ = pw_loop_add_timer(pw_thread_loop_get_loop(loop_->thread.get()), StreamEvents::tick, this);

    // Producers offer one format each (this portal BGRx only) and stay paused, silently, with
    // a consumer that takes none of theirs: every 4-byte RGB order is taken.
    std::array<uint8_t, 1024> storage{};
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage.data(), static_cast<uint32_t>(storage.size()));
    spa_rectangle defaultSize{1920, 1080};
    spa_rectangle minSize{1, 1};
    spa_rectangle maxSize{kMaxSide, kMaxSide};
    // A rate of 0/1 means a variable one: pictures come when the screen changes. The cap on how
    // often they come is given by maxFramerate instead.
    spa_fraction anyRate{0, 1};
    spa_fraction topRate{static_cast<uint32_t>(maxFps), 1};
    spa_fraction oneFps{1, 1};
    // In an enum choice the first id is the preferred default and the rest are the alternatives,
    // so BGRx appears twice and 9 counts the default plus eight formats.
    const spa_pod* format = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(9, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                               SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA, SPA_VIDEO_FORMAT_xRGB,
                               SPA_VIDEO_FORMAT_ARGB, SPA_VIDEO_FORMAT_xBGR, SPA_VIDEO_FORMAT_ABGR),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defaultSize, &minSize, &maxSize),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&anyRate, &anyRate, &topRate),
        SPA_FORMAT_VIDEO_maxFramerate, SPA_POD_CHOICE_RANGE_Fraction(&topRate, &oneFps, &topRate)));
    // Mapping the buffers lets handle() read shared memory through data.data without calling mmap
    // itself.
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS);
    if (pw_stream_connect(loop_->stream.get(), PW_DIRECTION_INPUT, node, flags, &format, 1) < 0)
        throw PlatformError("无法连接桌面的屏幕流");
    // From here on callbacks may run on the loop's thread, so later access to shared state needs a
    // lock.
    if (pw_thread_loop_start(loop_->thread.get()) < 0)
        throw PlatformError("无法启动 PipeWire 线程");
    loop_->started = true;
}

// The order is: silence the handlers, stop the thread, then take down the stream, timers, core,
// context and loop.
PipeWireStream::~PipeWireStream()
{
    if (loop_->started) {
        // Taking the lock waits for a callback in progress, and afterwards no handler is called.
        // The scope ends before the stop below, because the loop's thread needs the lock to finish
        // and stopping while holding it would deadlock.
        LoopLock lock(loop_->thread.get());
        onPicture_ = nullptr;
        onFailure_ = nullptr;
        onTick_ = nullptr;
    }
    if (loop_->started)
        pw_thread_loop_stop(loop_->thread.get());
    // The loop's thread has ended: what remains is torn down here, in reverse order.
    // The listener goes first: disconnecting reports a state change, which would re-arm a
    // timer that no longer exists.
    if (loop_->stream) {
        spa_hook_remove(&loop_->streamListener);
        pw_stream_disconnect(loop_->stream.get());
    }
    // The timers belong to the loop, so they must go while the loop still exists.
    for (spa_source** timer : {&pauseTimer_, &tickTimer_}) {
        if (*timer)
            pw_loop_destroy_source(pw_thread_loop_get_loop(loop_->thread.get()), *timer);
        *timer = nullptr;
    }
    loop_->stream.reset();
    if (loop_->core)
        spa_hook_remove(&loop_->coreListener);
    loop_->core.reset();
    loop_->context.reset();
    loop_->thread.reset();
}

// Blocks until a format is agreed, the stream fails or the time runs out. An agreed size wins even
// if a failure followed it. Must not be called on the loop's thread, which is the one that
// delivers the format.
PipeWireStream::Size PipeWireStream::waitForFormat(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(formatMutex_);
    formatAgreed_.wait_for(lock, timeout, [&] { return size_.has_value() || failed_; });
    if (size_)
        return *size_;
    // Released before the loop lock is taken: callbacks hold the loop lock and then want
    // formatMutex_, so taking them here in the opposite order could deadlock.
    lock.unlock();
    LoopLock loopLock(loop_->thread.get());
    throw PlatformError(failure_.value_or("桌面没有开始发送屏幕画面"));
}

// Swaps both handlers together under the loop lock, so no callback sees one old and one new. An
// earlier failure is reported at once, on the caller's thread and with the lock still held.
void PipeWireStream::setHandlers(PictureHandler onPicture, FailureHandler onFailure)
{
    LoopLock lock(loop_->thread.get());
    onPicture_ = std::move(onPicture);
    onFailure_ = std::move(onFailure);
    // A failure before anyone listened is still news.
    if (failure_ && onFailure_)
        onFailure_(*failure_);
}

// A period of zero or less, or an empty handler, stops the ticking. Otherwise the first tick comes
// one period from now and then one every period.
void PipeWireStream::setTicker(std::chrono::nanoseconds period, TickHandler onTick)
{
    LoopLock lock(loop_->thread.get());
    onTick_ = onTick && period.count() > 0 ? std::move(onTick) : nullptr;
    if (!tickTimer_)
        return;
    // An all-zero time disarms a timer, so the same update call serves for starting and stopping.
    timespec every = onTick_ ? timespecOf(period) : timespec{};
    pw_loop_update_timer(pw_thread_loop_get_loop(loop_->thread.get()), tickTimer_, &every, &every, false);
}

// Checks one buffer and lends its picture to the handler, on the loop's thread. Buffers that are
// damaged, empty or too small are dropped without an error, and the stream goes on.
void PipeWireStream::handle(const spa_buffer& buffer)
{
    if (!onPicture_ || buffer.n_datas < 1)
        return;
    const spa_data& data = buffer.datas[0];
    const auto* header = static_cast<const spa_meta_header*>(
        spa_buffer_find_meta_data(&buffer, SPA_META_Header, sizeof(spa_meta_header)));
    if (header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED))
        return;
    if (!data.data || !data.chunk || data.chunk->size == 0)
        return;  // no new picture in this buffer
    Size size;
    {
        std::lock_guard lock(formatMutex_);
        if (!size_)
            return;
        size = *size_;
    }
    // Without a stride from the producer, rows are taken as tightly packed: 1920 pixels make 7680
    // bytes.
    const int stride = data.chunk->stride > 0 ? data.chunk->stride : size.width * 4;
    // The last row needs only its pixels, not the padding after them. For 1920x1080 with a stride
    // of 8192 that is 8192 * 1079 + 7680 = 8846848 bytes, where a full last row would ask for
    // 8847360 and refuse a buffer that ends with the last pixel.
    const std::size_t needed = static_cast<std::size_t>(data.chunk->offset)
        + static_cast<std::size_t>(stride) * static_cast<std::size_t>(size.height - 1)
        + static_cast<std::size_t>(size.width) * 4;
    if (stride < size.width * 4 || needed > data.maxsize)
        return;  // a buffer that does not hold the picture it claims
    // The producer stamps each buffer with its commit time on CLOCK_MONOTONIC, the host clock.
    const MediaTime time = header && header->pts > 0 ? MediaTime::make(header->pts, kHostTimescale) : hostTimeNow();
    LentPicture picture{static_cast<const uint8_t*>(data.data) + data.chunk->offset, size.width, size.height,
                        stride, order_, time};
    // Only the crop region shows what was shared; one outside the picture is not trusted.
    if (const auto* crop = static_cast<const spa_meta_region*>(
            spa_buffer_find_meta_data(&buffer, SPA_META_VideoCrop, sizeof(spa_meta_region)))) {
        const spa_region& region = crop->region;
        // The sums are made in 64 bits, so a huge width or height cannot wrap round and pass as
        // inside.
        const bool inside = region.size.width > 0 && region.size.height > 0 && region.position.x >= 0
            && region.position.y >= 0 && region.position.x + static_cast<int64_t>(region.size.width) <= size.width
            && region.position.y + static_cast<int64_t>(region.size.height) <= size.height;
        if (inside) {
            // Moves the start to the region's first pixel and leaves the stride as it is, because
            // rows are still those of the whole picture. A region at (100, 50) with a stride of
            // 7680 starts 50 * 7680 + 100 * 4 = 384400 bytes further on.
            picture.data += static_cast<std::size_t>(stride) * static_cast<std::size_t>(region.position.y)
                + static_cast<std::size_t>(region.position.x) * 4;
            picture.width = static_cast<int>(region.size.width);
            picture.height = static_cast<int>(region.size.height);
        }
    }
    onPicture_(picture);
}

// Records the first failure and tells whoever waits or listens. Runs on the loop's thread, whose
// lock guards failure_ and onFailure_.
void PipeWireStream::fail(const std::string& description)
{
    // Later failures are usually consequences of the first, so the first description is kept and
    // the handler is called here only once.
    if (failure_)
        return;
    failure_ = description;
    {
        std::lock_guard lock(formatMutex_);
        // A separate flag under formatMutex_, since waitForFormat() checks it without the loop
        // lock that failure_ needs.
        failed_ = true;
    }
    formatAgreed_.notify_all();
    if (onFailure_)
        onFailure_(description);
}

// Starts the grace period anew or cancels it. The zero interval makes the timer fire once instead
// of repeating.
void PipeWireStream::armPauseWatch(bool armed)
{
    if (!pauseTimer_)
        return;
    timespec value = armed ? timespecOf(kPauseGrace) : timespec{};
    timespec once{};
    pw_loop_update_timer(pw_thread_loop_get_loop(loop_->thread.get()), pauseTimer_, &value, &once, false);
}

}  // namespace tarvo::portal
