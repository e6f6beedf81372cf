/*
 * Asks the Wayland compositor, over short-lived connections of its own, for the outputs' names and
 * pixel sizes, for a plain answer that shows it has caught up, or for a copy of one output's
 * picture through wlr-screencopy. The listener callbacks only note what they hear in Output,
 * Globals, Frame or a flag; dispatchUntil runs them on the calling thread and checks those notes
 * between waits. The list and the copy start with connect, which needs two round trips, and one
 * deadline covers all the waits of a call. Failure comes back as an empty list, false or null.
 */
#include "platform/portal/WaylandOutputs.h"

#include "platform/portal/PictureCopy.h"

#include "wlr-screencopy-unstable-v1-client-protocol.h"

#include <wayland-client.h>

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace tarvo::portal {

namespace {

using Clock = std::chrono::steady_clock;

// These deleters let unique_ptr own libwayland's handles, so that an early return gives them back.
// A proxy has to be destroyed before its display is disconnected, which the order of members and
// locals below sees to.
struct DisplayFree {
    void operator()(wl_display* display) const noexcept { wl_display_disconnect(display); }
};
struct RegistryFree {
    void operator()(wl_registry* registry) const noexcept { wl_registry_destroy(registry); }
};
struct ShmFree {
    void operator()(wl_shm* shm) const noexcept { wl_shm_destroy(shm); }
};
struct OutputFree {
    void operator()(wl_output* output) const noexcept { wl_output_destroy(output); }
};
struct ManagerFree {
    void operator()(zwlr_screencopy_manager_v1* manager) const noexcept { zwlr_screencopy_manager_v1_destroy(manager); }
};
struct FrameFree {
    void operator()(zwlr_screencopy_frame_v1* frame) const noexcept { zwlr_screencopy_frame_v1_destroy(frame); }
};
struct PoolFree {
    void operator()(wl_shm_pool* pool) const noexcept { wl_shm_pool_destroy(pool); }
};
struct BufferFree {
    void operator()(wl_buffer* buffer) const noexcept { wl_buffer_destroy(buffer); }
};
struct CallbackFree {
    void operator()(wl_callback* callback) const noexcept { wl_callback_destroy(callback); }
};

// Closes its file descriptor at the end of the scope; a negative one, from a call that failed, is
// held but not closed. It can't be copied, since two owners would close the same number twice.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Memory shared with the compositor: MAP_SHARED makes what is written through the same descriptor
// elsewhere appear here. data() is null when mmap failed, so it has to be checked before use.
class Mapping {
public:
    Mapping(int fd, std::size_t size) : size_(size)
    {
        void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        data_ = memory == MAP_FAILED ? nullptr : static_cast<uint8_t*>(memory);
    }
    ~Mapping()
    {
        if (data_)
            ::munmap(data_, size_);
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    const uint8_t* data() const { return data_; }

private:
    std::size_t size_;
    uint8_t* data_ = nullptr;
};

// The pixel orders the stream's pictures come in, by their wl_shm names.
std::optional<PixelOrder> orderOf(uint32_t format)
{
    // wl_shm names a format from the highest byte of a little-endian word down, so XRGB8888 lies
    // in memory as B, G, R, X and becomes bgrx. A format with alpha shares the order of its X
    // twin. Any other format has no order here, and copyWaylandOutput then gives up.
    switch (format) {
    case WL_SHM_FORMAT_XRGB8888:
    case WL_SHM_FORMAT_ARGB8888:
        return PixelOrder::bgrx;
    case WL_SHM_FORMAT_XBGR8888:
    case WL_SHM_FORMAT_ABGR8888:
        return PixelOrder::rgbx;
    case WL_SHM_FORMAT_BGRX8888:
    case WL_SHM_FORMAT_BGRA8888:
        return PixelOrder::xrgb;
    case WL_SHM_FORMAT_RGBX8888:
    case WL_SHM_FORMAT_RGBA8888:
        return PixelOrder::xbgr;
    default:
        return std::nullopt;
    }
}

struct Output {
    std::unique_ptr<wl_output, OutputFree> proxy;
    std::string name;  // from version 4 on
    int width = 0;     // the current mode, before the output's rotation
    int height = 0;
    bool turned = false;  // a quarter turn: the output shows the mode's width as its height
};

struct Globals {
    std::unique_ptr<wl_shm, ShmFree> shm;
    std::unique_ptr<zwlr_screencopy_manager_v1, ManagerFree> manager;
    uint32_t managerVersion = 0;
    std::vector<std::unique_ptr<Output>> outputs;
};

// The transform's lowest bit is set for odd quarter turns alone: 270 degrees is 3 and sets
// `turned`, 180 degrees is 2 and does not.
void outputGeometry(void* data, wl_output*, int32_t, int32_t, int32_t, int32_t, int32_t, const char*, const char*,
                    int32_t transform)
{
    // 90 and 270 degrees, flipped or not
    static_cast<Output*>(data)->turned = transform & WL_OUTPUT_TRANSFORM_90;
}

// Modes other than the current one are passed over, or one listed later would replace the size in
// use.
void outputMode(void* data, wl_output*, uint32_t flags, int32_t width, int32_t height, int32_t)
{
    if (flags & WL_OUTPUT_MODE_CURRENT) {
        auto& output = *static_cast<Output*>(data);
        output.width = width;
        output.height = height;
    }
}

// libwayland calls the listener's entry for each event that arrives and aborts on a null one, so
// events of no use here still need a function.
void outputDone(void*, wl_output*) {}
void outputScale(void*, wl_output*, int32_t) {}
void outputName(void* data, wl_output*, const char* name) { static_cast<Output*>(data)->name = name; }
void outputDescription(void*, wl_output*, const char*) {}

const wl_output_listener kOutputListener{outputGeometry, outputMode, outputDone, outputScale, outputName, outputDescription};

void registryGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version)
{
    auto& globals = *static_cast<Globals*>(data);
    if (std::strcmp(interface, wl_shm_interface.name) == 0 && !globals.shm) {
        globals.shm.reset(static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1)));
    } else if (std::strcmp(interface, zwlr_screencopy_manager_v1_interface.name) == 0 && !globals.manager) {
        // Bound no higher than version 3, whose events kFrameListener covers. The version is kept
        // because it decides which event copyWaylandOutput waits for.
        globals.managerVersion = std::min<uint32_t>(version, 3);
        globals.manager.reset(static_cast<zwlr_screencopy_manager_v1*>(
            wl_registry_bind(registry, name, &zwlr_screencopy_manager_v1_interface, globals.managerVersion)));
    } else if (std::strcmp(interface, wl_output_interface.name) == 0) {
        // On the heap because the listener keeps the raw address: the vector may move its pointers
        // as it grows, but the Output itself stays where it is.
        auto output = std::make_unique<Output>();
        // Version 2 for the current mode's events, 4 for the output's name (as Qt names its
        // screens); newer ones add nothing needed here.
        output->proxy.reset(static_cast<wl_output*>(
            wl_registry_bind(registry, name, &wl_output_interface, std::min<uint32_t>(version, 4))));
        wl_output_add_listener(output->proxy.get(), &kOutputListener, output.get());
        globals.outputs.push_back(std::move(output));
    }
}

void registryGlobalRemove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener kRegistryListener{registryGlobal, registryGlobalRemove};

// What the events of one capture have said so far. The listener writes here by address, so this
// must outlive the frame's proxy.
struct Frame {
    std::optional<uint32_t> format;
    int width = 0;
    int height = 0;
    int stride = 0;
    bool buffersListed = false;  // buffer_done, or the shm buffer where the manager is older
    bool yInverted = false;
    bool ready = false;
    bool failed = false;
};

void frameBuffer(void* data, zwlr_screencopy_frame_v1*, uint32_t format, uint32_t width, uint32_t height,
                 uint32_t stride)
{
    auto& frame = *static_cast<Frame*>(data);
    frame.format = format;
    frame.width = static_cast<int>(width);
    frame.height = static_cast<int>(height);
    frame.stride = static_cast<int>(stride);
}

void frameFlags(void* data, zwlr_screencopy_frame_v1*, uint32_t flags)
{
    static_cast<Frame*>(data)->yInverted = flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT;
}

// The compositor has filled the buffer; its pixels may be read only from here on. The time that
// comes along is not used.
void frameReady(void* data, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t)
{
    static_cast<Frame*>(data)->ready = true;
}

void frameFailed(void* data, zwlr_screencopy_frame_v1*) { static_cast<Frame*>(data)->failed = true; }
void frameDamage(void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t, uint32_t) {}
void frameDmabuf(void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {}
void frameBufferDone(void* data, zwlr_screencopy_frame_v1*) { static_cast<Frame*>(data)->buffersListed = true; }

const zwlr_screencopy_frame_v1_listener kFrameListener{frameBuffer, frameFlags,  frameReady,     frameFailed,
                                                       frameDamage, frameDmabuf, frameBufferDone};

void syncDone(void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }

const wl_callback_listener kSyncListener{syncDone};

// Dispatches the display's events until `done` says so; false when the deadline passed or the
// connection broke first. Never blocks past the deadline: a compositor that does not answer
// must not hold the recording.
template <typename Done>
bool dispatchUntil(wl_display* display, Clock::time_point deadline, Done done)
{
    for (;;) {
        // Events already read from the socket are handled before `done` and the deadline are
        // looked at, so an answer that is already here still counts when time has run out.
        if (wl_display_dispatch_pending(display) < 0)
            return false;
        if (done())
            return true;
        // wl_display_prepare_read refuses while events are queued, so these are dispatched first.
        // Once it succeeds, the announced read must end in wl_display_read_events or
        // wl_display_cancel_read.
        while (wl_display_prepare_read(display) != 0)
            if (wl_display_dispatch_pending(display) < 0)
                return false;
        // Requests wait in a client-side buffer; without the flush, poll could wait for the answer
        // to a request that was not sent.
        wl_display_flush(display);
        // Whole milliseconds, cut down: with 0.4 ms left this is 0, and the wait ends as timed
        // out.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd fd{wl_display_get_fd(display), POLLIN, 0};
        if (left <= 0 || ::poll(&fd, 1, static_cast<int>(left)) <= 0) {
            wl_display_cancel_read(display);
            return false;
        }
        if (wl_display_read_events(display) < 0)
            return false;
    }
}

// The compositor handles a connection's requests in order, so its answer to this sync comes after
// the events that earlier requests caused. `done` is declared before `sync` and so outlives the
// callback that writes to it, also when the deadline passes first.
bool roundtrip(wl_display* display, Clock::time_point deadline)
{
    bool done = false;
    std::unique_ptr<wl_callback, CallbackFree> sync(wl_display_sync(display));
    wl_callback_add_listener(sync.get(), &kSyncListener, &done);
    return dispatchUntil(display, deadline, [&] { return done; });
}

// A connection of our own to the compositor, with its globals and what its outputs said.
struct Connection {
    // Declared first and so destroyed last: the registry and the globals hold proxies that belong
    // to this display.
    std::unique_ptr<wl_display, DisplayFree> display;
    std::unique_ptr<wl_registry, RegistryFree> registry;
    Globals globals;
};

// Null when no compositor can be reached or either round trip misses the deadline. During the
// first, registryGlobal binds the outputs; only the second is sure to bring the events those
// bindings cause.
std::unique_ptr<Connection> connect(Clock::time_point deadline)
{
    auto connection = std::make_unique<Connection>();
    connection->display.reset(wl_display_connect(nullptr));
    if (!connection->display)
        return nullptr;
    connection->registry.reset(wl_display_get_registry(connection->display.get()));
    wl_registry_add_listener(connection->registry.get(), &kRegistryListener, &connection->globals);
    // The globals, then what the outputs say about themselves.
    if (!roundtrip(connection->display.get(), deadline) || !roundtrip(connection->display.get(), deadline))
        return nullptr;
    return connection;
}

}  // namespace

// Sizes are given as the output shows them: a 1920x1080 mode turned by 90 degrees comes out as
// 1080x1920. A name stays empty where the compositor's wl_output is older than version 4, so
// callers must expect that.
std::vector<WaylandOutput> waylandOutputs(std::chrono::milliseconds timeout)
{
    std::vector<WaylandOutput> outputs;
    if (const auto connection = connect(Clock::now() + timeout))
        for (const auto& output : connection->globals.outputs)
            outputs.push_back(output->turned ? WaylandOutput{output->name, output->height, output->width}
                                             : WaylandOutput{output->name, output->width, output->height});
    return outputs;
}

bool waylandRoundTrip(std::chrono::milliseconds timeout)
{
    // The compositor reads every client that wrote to it before it paints again: once this
    // connection is answered, what another client wrote before it is in the next picture.
    const std::unique_ptr<wl_display, DisplayFree> display(wl_display_connect(nullptr));
    return display && roundtrip(display.get(), Clock::now() + timeout);
}

// Works in two waits: first for the buffer layout the compositor asks for, then, once memory of
// that layout is handed over, for the pixels. Null when anything is lacking, fails or comes too
// late.
std::unique_ptr<PixelBuffer> copyWaylandOutput(const std::string& name, int width, int height, bool withPointer,
                                               std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    const auto connection = connect(deadline);
    if (!connection || !connection->globals.shm || !connection->globals.manager)
        return nullptr;
    wl_display* display = connection->display.get();
    Globals& globals = connection->globals;

    // By its name where it has one; else the one output of that size.
    std::vector<const Output*> matching;
    for (const auto& output : globals.outputs)
        if (output->width == width && output->height == height
            && (name.empty() || output->name.empty() || output->name == name))
            matching.push_back(output.get());
    // Exactly one output has to fit. Two unnamed outputs of the same size both match, and rather
    // than copy the wrong screen nothing is copied.
    if (matching.size() != 1)
        return nullptr;

    Frame frame;
    std::unique_ptr<zwlr_screencopy_frame_v1, FrameFree> capture(
        zwlr_screencopy_manager_v1_capture_output(globals.manager.get(), withPointer ? 1 : 0, matching[0]->proxy.get()));
    zwlr_screencopy_frame_v1_add_listener(capture.get(), &kFrameListener, &frame);
    // A version 3 manager may list several kinds of buffer and ends with buffer_done; an older one
    // does not send that, so there the shm format alone ends the wait.
    const bool listsAll = globals.managerVersion >= 3;
    if (!dispatchUntil(display, deadline,
                       [&] { return frame.failed || frame.buffersListed || (!listsAll && frame.format); }))
        return nullptr;
    const auto order = frame.format ? orderOf(*frame.format) : std::nullopt;
    // Each known order takes four bytes a pixel, so a width of 1920 needs a stride of at least
    // 7680; a larger one means padding, which the copy is told of through the stride.
    if (frame.failed || !order || frame.width != width || frame.height != height || frame.stride < width * 4)
        return nullptr;

    const std::size_t bytes = static_cast<std::size_t>(frame.stride) * static_cast<std::size_t>(frame.height);
    // A new memfd is empty, so it gets its length before it is mapped and made into a pool.
    const Descriptor memory(::memfd_create("tarvo-screen-copy", MFD_CLOEXEC));
    if (memory.get() < 0 || ::ftruncate(memory.get(), static_cast<off_t>(bytes)) != 0)
        return nullptr;
    const Mapping mapping(memory.get(), bytes);
    if (!mapping.data())
        return nullptr;
    std::unique_ptr<wl_shm_pool, PoolFree> pool(wl_shm_create_pool(globals.shm.get(), memory.get(), static_cast<int32_t>(bytes)));
    std::unique_ptr<wl_buffer, BufferFree> buffer(
        wl_shm_pool_create_buffer(pool.get(), 0, frame.width, frame.height, frame.stride, *frame.format));
    zwlr_screencopy_frame_v1_copy(capture.get(), buffer.get());
    if (!dispatchUntil(display, deadline, [&] { return frame.ready || frame.failed; }) || frame.failed)
        return nullptr;

    auto picture = std::make_unique<PixelBuffer>(width, height);
    // The pixels are copied out because the mapping ends with this call. A single picture has no
    // place in a stream's timing, hence the invalid time.
    copyPicture(LentPicture{mapping.data(), width, height, frame.stride, *order, MediaTime::invalid()}, *picture);
    // The rows came bottom first. Swapping from both ends inward turns them in place: with 5 rows,
    // 0 and 4 change places, then 1 and 3, and row 2 stays.
    if (frame.yInverted)
        for (int top = 0, bottom = height - 1; top < bottom; ++top, --bottom)
            std::swap_ranges(picture->row(top), picture->row(top) + picture->bytesPerRow(), picture->row(bottom));
    return picture;
}

}  // namespace tarvo::portal
