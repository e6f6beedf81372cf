/*
 * Plays beeps at fixed frame positions in PulseAudio streams and paints an X11 window white when
 * each is due to be heard. Each stream is filled on its own loop thread, while one further thread
 * walks through the beeps, asks the stream concerned when its frame will be heard, sleeps until
 * then, paints and logs both times. PulseAudio calls are guarded by each stream's loop lock, the
 * event log by a separate mutex. The flash thread uses the streams and the window, so it starts
 * after them and is joined before they go.
 */
#include "FlashBeepSource.h"

#include <pulse/pulseaudio.h>
#include <xcb/xcb.h>

#include <sys/time.h>

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <stdexcept>

namespace tarvo::test {

namespace {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC, the recorder's host clock

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr std::size_t kFrameBytes = kChannels * sizeof(float);
// The first beep sits this far into the sound, so the stream has settled and the first flash
// can be scheduled in time.
constexpr int64_t kFirstBeepFrame = kRate * 3 / 2;
// Enough buffered sound that the stream does not run dry on a busy machine.
constexpr auto kBufferedSound = std::chrono::milliseconds(250);

int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

}  // namespace

// The sound: a PulseAudio playback stream on its own threaded loop.
struct FlashBeepSource::Audio {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    int64_t periodFrames = 0;     // between two beeps of this stream
    int64_t firstBeepFrame = 0;
    // 48000 * 60 / 1000 = 2880 frames.
    int64_t beepFrames = kRate * kBeepLength.count() / 1000;
    int64_t written = 0;  // frames handed to the stream (loop lock)

    Audio(int64_t period, int64_t firstBeep, const std::string& sink) : periodFrames(period), firstBeepFrame(firstBeep)
    {
        loop = pa_threaded_mainloop_new();
        context = pa_context_new(pa_threaded_mainloop_get_api(loop), FlashBeepSource::kApplicationName);
        pa_context_set_state_callback(context, [](pa_context*, void* l) {
            pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0);
        }, loop);
        // The destructor does not run when a constructor throws, so each failure path from here on
        // calls tearDown itself.
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            tearDown();
            throw std::runtime_error("no PulseAudio server for the beeps");
        }
        pa_threaded_mainloop_start(loop);
        pa_threaded_mainloop_lock(loop);
        // Any state change signals the loop, so the state is read again after each wake. A failed
        // or terminated context is no longer "good", which ends the wait.
        while (PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) && pa_context_get_state(context) != PA_CONTEXT_READY)
            pa_threaded_mainloop_wait(loop);
        if (pa_context_get_state(context) != PA_CONTEXT_READY) {
            // Released first because tearDown stops the loop thread, which must not be done with
            // the lock held.
            pa_threaded_mainloop_unlock(loop);
            tearDown();
            throw std::runtime_error("the PulseAudio server refused the beeps");
        }
        const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, kRate, kChannels};
        stream = pa_stream_new(context, "beeps", &format, nullptr);
        pa_stream_set_state_callback(stream, [](pa_stream*, void* l) {
            pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0);
        }, loop);
        pa_stream_set_write_callback(stream, [](pa_stream*, size_t bytes, void* self) {
            static_cast<Audio*>(self)->feed(bytes);
        }, this);
        pa_buffer_attr attributes{};
        attributes.maxlength = static_cast<uint32_t>(-1);
        // 250 ms is 12000 frames, or 96000 bytes at 8 bytes a frame. The fields set to -1 leave
        // the choice to the server.
        attributes.tlength = static_cast<uint32_t>(
            pa_usec_to_bytes(std::chrono::duration_cast<std::chrono::microseconds>(kBufferedSound).count(), &format));
        attributes.prebuf = 0;  // play at once: the stream is fed as fast as it asks
        attributes.minreq = static_cast<uint32_t>(-1);
        attributes.fragsize = static_cast<uint32_t>(-1);
        // A null device name selects the default sink. No automatic timing updates are requested,
        // so heardAtNs asks for its own.
        pa_stream_connect_playback(stream, sink.empty() ? nullptr : sink.c_str(), &attributes, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr);
        while (PA_STREAM_IS_GOOD(pa_stream_get_state(stream)) && pa_stream_get_state(stream) != PA_STREAM_READY)
            pa_threaded_mainloop_wait(loop);
        const bool ready = pa_stream_get_state(stream) == PA_STREAM_READY;
        pa_threaded_mainloop_unlock(loop);
        if (!ready) {
            tearDown();
            throw std::runtime_error("the PulseAudio server refused the beep stream");
        }
    }

    ~Audio() { tearDown(); }

    void tearDown()
    {
        // A null loop marks the work as done, so the destructor may follow an earlier call.
        if (!loop)
            return;
        pa_threaded_mainloop_lock(loop);
        if (stream) {
            // Callbacks are removed before disconnecting, so that none reaches this object while
            // it is being taken apart.
            pa_stream_set_write_callback(stream, nullptr, nullptr);
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
            stream = nullptr;
        }
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_threaded_mainloop_unlock(loop);
        // The thread has to end before the loop is freed, and it needs the lock to finish, hence
        // the unlock above.
        pa_threaded_mainloop_stop(loop);
        pa_context_unref(context);
        pa_threaded_mainloop_free(loop);
        loop = nullptr;
    }

    float sampleAt(int64_t frame) const
    {
        if (frame < firstBeepFrame)
            return 0;
        // With a first beep at 72000 and a period of 48000, frame 121000 is 49000 past the first
        // beep, so 1000 into the second one, and sounds.
        const int64_t into = (frame - firstBeepFrame) % periodFrames;
        if (into >= beepFrames)
            return 0;
        // The phase restarts with each beep. 60 ms at 1000 Hz is 60 whole cycles, so the tone
        // starts and ends near zero without a click.
        return static_cast<float>(kBeepAmplitude * std::sin(2 * M_PI * kBeepHertz * static_cast<double>(into) / kRate));
    }

    // On the loop's thread, lock held.
    void feed(std::size_t bytes)
    {
        void* data = nullptr;
        // `bytes` goes in as the wish and comes back as the room actually granted, so the frame
        // count is taken after this call.
        if (pa_stream_begin_write(stream, &data, &bytes) < 0 || !data)
            return;
        auto* out = static_cast<float*>(data);
        const std::size_t frames = bytes / kFrameBytes;
        for (std::size_t i = 0; i < frames; ++i) {
            const float v = sampleAt(written + static_cast<int64_t>(i));
            out[2 * i] = v;
            out[2 * i + 1] = v;
        }
        pa_stream_write(stream, data, frames * kFrameBytes, nullptr, 0, PA_SEEK_RELATIVE);
        // Advances only by what was handed over. This keeps frame numbers in step with the
        // stream's byte index, on which heardAtNs relies.
        written += static_cast<int64_t>(frames);
    }

    // The host time at which `frame` of the stream is heard, from a timing report asked for now:
    // the byte at the report's read index left the stream's queue at the report's time and is
    // heard the sink's latency later.
    int64_t heardAtNs(int64_t frame)
    {
        // Must be called off the loop thread, since it waits for that thread to deliver the
        // report.
        pa_threaded_mainloop_lock(loop);
        bool done = false;
        // A callback without captures is needed for the C interface, so the loop and the flag
        // travel through this struct. It lives on the stack, and the wait below keeps it in place
        // until the report arrives.
        struct Wait {
            pa_threaded_mainloop* loop;
            bool* done;
        } wait{loop, &done};
        pa_operation* update = pa_stream_update_timing_info(
            stream,
            [](pa_stream*, int, void* w) {
                auto* wait = static_cast<Wait*>(w);
                *wait->done = true;
                pa_threaded_mainloop_signal(wait->loop, 0);
            },
            &wait);
        while (update && !done && pa_operation_get_state(update) == PA_OPERATION_RUNNING)
            pa_threaded_mainloop_wait(loop);
        if (update)
            pa_operation_unref(update);
        // The report belongs to the stream and may be rewritten by the loop thread, so everything
        // needed from it is read before unlocking.
        const pa_timing_info* info = pa_stream_get_timing_info(stream);
        if (!info || info->read_index_corrupt) {
            pa_threaded_mainloop_unlock(loop);
            throw std::runtime_error("the beep stream has no timing");
        }
        // The report is stamped in wall-clock time. Both clocks are read together so that its age
        // can be taken from the monotonic time.
        timeval wallNow{};
        gettimeofday(&wallNow, nullptr);
        const int64_t hostNow = nowNs();
        const int64_t ageNs = (static_cast<int64_t>(wallNow.tv_sec) - info->timestamp.tv_sec) * 1'000'000'000
                              + (static_cast<int64_t>(wallNow.tv_usec) - info->timestamp.tv_usec) * 1000;
        const int64_t readFrame = info->read_index / static_cast<int64_t>(kFrameBytes);
        const int64_t sinkNs = static_cast<int64_t>(info->sink_usec) * 1000;
        pa_threaded_mainloop_unlock(loop);
        // At host time 10 s, with a report 2 ms old, 20 ms of sink latency and a frame 12000 past
        // the read position (250 ms), the result is 10.268 s.
        return hostNow - ageNs + sinkNs + (frame - readFrame) * 1'000'000'000 / kRate;
    }
};

// The picture: a full-screen window of its own, black between flashes.
struct FlashBeepSource::Screen {
    xcb_connection_t* connection = nullptr;
    xcb_window_t window = 0;
    xcb_gcontext_t gc = 0;
    uint16_t width = 0;
    uint16_t height = 0;

    Screen()
    {
        connection = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(connection)) {
            // xcb_connect returns an object even on failure, and it still has to be released.
            xcb_disconnect(connection);
            throw std::runtime_error("no X server for the flashes");
        }
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
        width = screen->width_in_pixels;
        height = screen->height_in_pixels;
        window = xcb_generate_id(connection);
        // Values go in the order of their mask bits: background pixel, then override-redirect,
        // which keeps a window manager from placing or framing the window.
        const uint32_t values[] = {screen->black_pixel, 1u};
        xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, width, height, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                          values);
        xcb_map_window(connection, window);
        gc = xcb_generate_id(connection);
        xcb_create_gc(connection, gc, window, 0, nullptr);
        paint(0x000000);
    }

    ~Screen()
    {
        xcb_destroy_window(connection, window);
        xcb_disconnect(connection);
    }

    // Fills the window and waits until the server has done it.
    void paint(uint32_t rgb)
    {
        xcb_change_gc(connection, gc, XCB_GC_FOREGROUND, &rgb);
        const xcb_rectangle_t all{0, 0, width, height};
        xcb_poly_fill_rectangle(connection, window, gc, 1, &all);
        // The reply comes only after the server has handled the earlier requests, which makes this
        // a round trip. The reply itself is unused but has to be freed.
        std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    }
};

FlashBeepSource::FlashBeepSource(std::chrono::microseconds period, const std::vector<Output>& outputs)
    : screen_(std::make_unique<Screen>())
{
    if (outputs.empty())
        throw std::invalid_argument("FlashBeepSource needs an output");
    // The outputs take turns: each beeps every n periods, one period after the one before it.
    const int64_t periodFrames = period.count() * kRate / 1'000'000;
    // Two outputs and a 2 s period give streams that each beep every 192000 frames, the first from
    // frame 72000 and the second from 168000.
    const auto turns = static_cast<int64_t>(outputs.size());
    for (int64_t i = 0; i < turns; ++i)
        audio_.push_back(std::make_unique<Audio>(turns * periodFrames, kFirstBeepFrame + i * periodFrames,
                                                 outputs[static_cast<std::size_t>(i)].sink));
    // Started last, because flashes uses the streams and the window from its first step.
    thread_ = std::jthread([this](std::stop_token stop) { flashes(stop); });
}

FlashBeepSource::~FlashBeepSource() { stop(); }

void FlashBeepSource::stop()
{
    // Joined before the streams are cleared, as the thread holds references into audio_. A second
    // call finds nothing to do, and events() still answers afterwards.
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
    audio_.clear();
}

std::vector<FlashBeepSource::Event> FlashBeepSource::events() const
{
    std::lock_guard lock(mutex_);
    return events_;
}

void FlashBeepSource::flashes(std::stop_token stop)
{
    // Guards no data: the condition variable merely needs a lock. With a predicate that stays
    // false, only the deadline or a stop request ends the sleep, and a time already past returns
    // at once.
    std::mutex sleepMutex;
    std::condition_variable_any wake;
    // False when stopped meanwhile.
    const auto sleepUntilNs = [&](int64_t ns) {
        std::unique_lock lock(sleepMutex);
        const Clock::time_point until{std::chrono::nanoseconds(ns)};
        wake.wait_until(lock, stop, until, [] { return false; });
        return !stop.stop_requested();
    };

    for (std::size_t beep = 0;; ++beep) {
        const std::size_t output = beep % audio_.size();
        Audio& audio = *audio_[output];
        // Two outputs and a 2 s period: beep 5 goes to output 1 at frame 168000 + 2 * 192000 =
        // 552000, which is 11.5 s into that stream.
        const int64_t frame = audio.firstBeepFrame + static_cast<int64_t>(beep / audio_.size()) * audio.periodFrames;
        // Coarsely first, then again just before: the latency may have moved meanwhile.
        if (!sleepUntilNs(audio.heardAtNs(frame) - 150'000'000))
            return;
        const int64_t heardNs = audio.heardAtNs(frame);
        if (!sleepUntilNs(heardNs))
            return;
        screen_->paint(0xffffff);
        // Read after paint's round trip, so the server has already processed the fill.
        const int64_t flashedNs = nowNs();
        {
            std::lock_guard lock(mutex_);
            // Logged while the window is still white, so events() can include a flash that has not
            // ended.
            events_.push_back(Event{heardNs, flashedNs, output});
        }
        if (!sleepUntilNs(flashedNs + std::chrono::nanoseconds(kFlashLength).count()))
            return;
        screen_->paint(0x000000);
    }
}

}  // namespace tarvo::test
