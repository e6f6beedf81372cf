#pragma once

// Owners for libpulse's C handles: each is held by a unique_ptr from the moment it exists.
// The context and the stream must be disconnected, and the loop thread stopped, before their
// owners let go of them (PulseAudioCapture::tearDown does that in order).

#include <pulse/context.h>
#include <pulse/operation.h>
#include <pulse/proplist.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

#include <memory>

namespace tarvo::pulse {

struct MainloopFree {
    void operator()(pa_threaded_mainloop* m) const noexcept { pa_threaded_mainloop_free(m); }
};
struct ContextUnref {
    void operator()(pa_context* c) const noexcept { pa_context_unref(c); }
};
struct StreamUnref {
    void operator()(pa_stream* s) const noexcept { pa_stream_unref(s); }
};
struct OperationUnref {
    void operator()(pa_operation* o) const noexcept { pa_operation_unref(o); }
};
struct ProplistFree {
    void operator()(pa_proplist* p) const noexcept { pa_proplist_free(p); }
};
// A timer of the loop; freed with the loop's own API, under the loop's lock.
struct TimeEventFree {
    const pa_mainloop_api* api = nullptr;
    void operator()(pa_time_event* e) const noexcept { api->time_free(e); }
};

using MainloopPtr = std::unique_ptr<pa_threaded_mainloop, MainloopFree>;
using ContextPtr = std::unique_ptr<pa_context, ContextUnref>;
using StreamPtr = std::unique_ptr<pa_stream, StreamUnref>;
using OperationPtr = std::unique_ptr<pa_operation, OperationUnref>;
using ProplistPtr = std::unique_ptr<pa_proplist, ProplistFree>;
using TimeEventPtr = std::unique_ptr<pa_time_event, TimeEventFree>;

// Holds the loop's lock for a scope; callbacks run with it held, so state they share with
// other threads is guarded by it.
class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

}  // namespace tarvo::pulse
