/*
 * Plays a steady sine tone through PulseAudio's asynchronous API and works out how much silence
 * the sink played where the tone should have been. The constructor returns once a timing report
 * shows the tone playing; after that the loop's thread supplies samples on request, notes
 * underruns and asks for timing about every 10 ms. Each answer sets the time gone by against the
 * sound played, and the difference is silence. The test's thread reads those records under the
 * loop's lock, which the callbacks also hold while they run.
 */
#include "TonePlayer.h"

#include <pulse/pulseaudio.h>

#include <sys/time.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <vector>

namespace tarvo::test {

namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr std::size_t kFrameBytes = kChannels * sizeof(float);
constexpr double kHertz = 440;
constexpr float kAmplitude = 0.5f;
// How often the server is asked what it has played: the account's resolution.
constexpr pa_usec_t kReportEvery = 10 * PA_USEC_PER_MSEC;

int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(TonePlayer::Clock::now().time_since_epoch()).count();
}

}  // namespace

struct TonePlayer::Stream {
    // What the server said at one moment: how much silence the sink had played in the tone's
    // place so far (from the first report on).
    struct Report {
        int64_t atNs;
        int64_t silentNs;
    };

    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    pa_time_event* timer = nullptr;
    // The rest under the loop's lock.
    int64_t written = 0;  // frames
    std::optional<Report> first;  // once the tone plays; played ns in silentNs
    std::vector<Report> reports;
    std::vector<int64_t> underruns;  // host ns when the server said so

    explicit Stream(std::optional<std::chrono::milliseconds> buffered)
    {
        loop = pa_threaded_mainloop_new();
        context = pa_context_new(pa_threaded_mainloop_get_api(loop), TonePlayer::kApplicationName);
        pa_context_set_state_callback(context, &signal, loop);
        // With no server named, libpulse finds one through its usual settings such as
        // PULSE_SERVER, and it may not start a daemon of its own. A constructor that throws gets
        // no destructor call, hence tearDown() by hand.
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            tearDown();
            throw std::runtime_error("no sound server for the test tone");
        }
        pa_threaded_mainloop_start(loop);
        pa_threaded_mainloop_lock(loop);
        // The wait lets go of the lock so that callbacks can run, and it may wake for another
        // reason, so the state is read anew each time.
        while (PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) && pa_context_get_state(context) != PA_CONTEXT_READY)
            pa_threaded_mainloop_wait(loop);
        const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, kRate, kChannels};
        if (pa_context_get_state(context) == PA_CONTEXT_READY)
            stream = pa_stream_new(context, "tone", &format, nullptr);
        if (stream) {
            pa_stream_set_state_callback(stream, &signalStream, loop);
            pa_stream_set_write_callback(stream, &writable, this);
            pa_stream_set_underflow_callback(stream, &ranDry, this);
            // A value of -1 leaves the choice to the server. For 200 ms of buffer, tlength is 9600
            // frames of 8 bytes, or 76800 bytes.
            pa_buffer_attr attributes{};
            attributes.maxlength = static_cast<uint32_t>(-1);
            // Queued sound as a player keeps it; after running dry the stream plays again once
            // that much is queued (the default prebuffer), so no sound is skipped, only delayed.
            attributes.tlength = buffered ? static_cast<uint32_t>(pa_usec_to_bytes(
                                                static_cast<pa_usec_t>(buffered->count()) * PA_USEC_PER_MSEC, &format))
                                          : static_cast<uint32_t>(-1);
            attributes.prebuf = static_cast<uint32_t>(-1);
            attributes.minreq = static_cast<uint32_t>(-1);
            attributes.fragsize = static_cast<uint32_t>(-1);
            // With this flag tlength stands for the whole delay including the sink's buffer, not
            // for the stream's queue alone.
            const auto flags = buffered ? PA_STREAM_ADJUST_LATENCY : PA_STREAM_NOFLAGS;
            pa_stream_connect_playback(stream, nullptr, &attributes, flags, nullptr, nullptr);
            askAfter(0);
            // A ready stream may not be audible yet, so the wait lasts until answered() has stored
            // the baseline.
            while (PA_STREAM_IS_GOOD(pa_stream_get_state(stream)) && !first)
                pa_threaded_mainloop_wait(loop);
        }
        const bool ready = stream && pa_stream_get_state(stream) == PA_STREAM_READY;
        pa_threaded_mainloop_unlock(loop);
        // The lock must be free here, since tearDown() takes it and then stops the thread.
        if (!ready) {
            tearDown();
            throw std::runtime_error("the sound server refused the test tone's stream");
        }
    }

    ~Stream() { tearDown(); }

    void tearDown()
    {
        if (!loop)
            return;
        pa_threaded_mainloop_lock(loop);
        if (timer)
            pa_threaded_mainloop_get_api(loop)->time_free(timer);
        if (stream) {
            pa_stream_set_write_callback(stream, nullptr, nullptr);
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_set_underflow_callback(stream, nullptr, nullptr);
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
        }
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_threaded_mainloop_unlock(loop);
        // Stopping waits for the loop's thread, which may need the lock to finish, so it must be
        // released first. Afterwards no callback can run and the rest needs no lock.
        pa_threaded_mainloop_stop(loop);
        pa_context_unref(context);
        pa_threaded_mainloop_free(loop);
        loop = nullptr;
    }

    static void signal(pa_context*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }
    static void signalStream(pa_stream*, void* loop)
    {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    }

    static void writable(pa_stream*, size_t bytes, void* self) { static_cast<Stream*>(self)->feed(bytes); }

    void feed(std::size_t bytes)
    {
        // All that is asked for: the server asks again only as it plays, and a long buffer
        // comes in several pieces of the memory pool.
        while (bytes > 0) {
            void* data = nullptr;
            std::size_t piece = bytes;
            // The library may offer less than asked, hence the loop. A piece below one frame would
            // never bring it to an end, so feeding stops there.
            if (pa_stream_begin_write(stream, &data, &piece) < 0 || !data || piece < kFrameBytes)
                return;
            auto* out = static_cast<float*>(data);
            const std::size_t frames = piece / kFrameBytes;
            for (std::size_t i = 0; i < frames; ++i) {
                // Counting from the start of the stream keeps the wave unbroken from one piece to
                // the next.
                const auto frame = static_cast<double>(written + static_cast<int64_t>(i));
                const auto v = static_cast<float>(kAmplitude * std::sin(2 * M_PI * kHertz * frame / kRate));
                out[2 * i] = v;
                out[2 * i + 1] = v;
            }
            pa_stream_write(stream, data, frames * kFrameBytes, nullptr, 0, PA_SEEK_RELATIVE);
            written += static_cast<int64_t>(frames);
            bytes -= std::min(bytes, frames * kFrameBytes);
        }
    }

    static void ranDry(pa_stream*, void* self) { static_cast<Stream*>(self)->underruns.push_back(nowNs()); }

    void askAfter(pa_usec_t delay)
    {
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
        timeval when{};
        gettimeofday(&when, nullptr);
        pa_timeval_add(&when, delay);
        if (timer)
            api->time_restart(timer, &when);
        else
            timer = api->time_new(api, &when, &timeToAsk, this);
    }

    static void timeToAsk(pa_mainloop_api*, pa_time_event*, const timeval*, void* self)
    {
        auto* s = static_cast<Stream*>(self);
        // The first request comes before the stream is ready, so the timer just keeps going until
        // it is.
        if (pa_stream_get_state(s->stream) != PA_STREAM_READY) {
            s->askAfter(kReportEvery);
            return;
        }
        if (pa_operation* asked = pa_stream_update_timing_info(s->stream, &answered, s))
            pa_operation_unref(asked);
        s->askAfter(kReportEvery);
    }

    static void answered(pa_stream* stream, int success, void* self)
    {
        auto* s = static_cast<Stream*>(self);
        const pa_timing_info* info = pa_stream_get_timing_info(stream);
        if (!success || !info || info->read_index_corrupt)
            return;
        // The report's time is on the wall clock; its age carries it to the host clock.
        timeval wallNow{};
        gettimeofday(&wallNow, nullptr);
        // Seconds and microseconds are subtracted apart and may differ in sign: from 4.999500 s to
        // 5.000500 s is 1'000'000'000 - 999'000'000 ns, so 1 ms.
        const int64_t ageNs = (static_cast<int64_t>(wallNow.tv_sec) - info->timestamp.tv_sec) * 1'000'000'000
                              + (static_cast<int64_t>(wallNow.tv_usec) - info->timestamp.tv_usec) * 1000;
        const int64_t atNs = nowNs() - ageNs;
        // What the sink has played of the stream by then: what it took, less what it holds.
        const int64_t playedNs = info->read_index / static_cast<int64_t>(kFrameBytes) * 1'000'000'000 / kRate
                                 - static_cast<int64_t>(info->sink_usec) * 1000;
        // An example of the sum above: 384000 bytes read are 48000 frames, or 1 s, and with 20 ms
        // still in the sink 980 ms have been played.
        if (!s->first) {
            if (!info->playing)
                return;  // not yet heard
            s->first = Report{atNs, playedNs};
            pa_threaded_mainloop_signal(s->loop, 0);
        }
        // If the baseline was 200 ms played at 1000 ms, and 650 ms are played at 1500 ms, then 500
        // ms went by for 450 ms of tone and 50 ms were silent. The total runs from the baseline,
        // whose own entry is 0.
        s->reports.push_back(Report{atNs, (atNs - s->first->atNs) - (playedNs - s->first->silentNs)});
    }

    // Silence played by `atNs`, from the last report at or before it (or the first after it).
    int64_t silentBy(int64_t atNs, bool orLater) const
    {
        if (reports.empty())
            return 0;
        if (orLater) {
            const auto after = std::find_if(reports.begin(), reports.end(), [&](const Report& r) { return r.atNs >= atNs; });
            return (after == reports.end() ? reports.back() : *after).silentNs;
        }
        const auto after = std::find_if(reports.begin(), reports.end(), [&](const Report& r) { return r.atNs > atNs; });
        // A time before all reports takes the first; otherwise the one before the match is used,
        // which is the newest when nothing matched.
        return (after == reports.begin() ? *after : *(after - 1)).silentNs;
    }
};

TonePlayer::TonePlayer(std::optional<std::chrono::milliseconds> buffered) : stream_(std::make_unique<Stream>(buffered)) {}

TonePlayer::~TonePlayer() = default;

std::chrono::milliseconds TonePlayer::silenceBetween(Clock::time_point from, Clock::time_point to) const
{
    const int64_t fromNs = std::chrono::duration_cast<std::chrono::nanoseconds>(from.time_since_epoch()).count();
    const int64_t toNs = std::chrono::duration_cast<std::chrono::nanoseconds>(to.time_since_epoch()).count();
    pa_threaded_mainloop_lock(stream_->loop);
    // The start falls back to an earlier report and the end goes on to a later one where they
    // exist, so a little silence from just outside the span can be included.
    const int64_t silentNs = stream_->silentBy(toNs, true) - stream_->silentBy(fromNs, false);
    pa_threaded_mainloop_unlock(stream_->loop);
    // Latency figures vary a little, so the difference may come out below zero and is then 0;
    // parts of a millisecond are cut off.
    return std::chrono::milliseconds(std::max<int64_t>(0, silentNs / 1'000'000));
}

int TonePlayer::underrunsBetween(Clock::time_point from, Clock::time_point to) const
{
    const int64_t fromNs = std::chrono::duration_cast<std::chrono::nanoseconds>(from.time_since_epoch()).count();
    const int64_t toNs = std::chrono::duration_cast<std::chrono::nanoseconds>(to.time_since_epoch()).count();
    pa_threaded_mainloop_lock(stream_->loop);
    // Both ends count, and the time is when the notice arrived, which can be later than the sound
    // ran out.
    const auto count = std::count_if(stream_->underruns.begin(), stream_->underruns.end(),
                                     [&](int64_t at) { return at >= fromNs && at <= toNs; });
    pa_threaded_mainloop_unlock(stream_->loop);
    return static_cast<int>(count);
}

std::string TonePlayer::lossBetween(Clock::time_point from, Clock::time_point to) const
{
    return "the test's player ran dry " + std::to_string(underrunsBetween(from, to)) + " times, the sink played "
           + std::to_string(silenceBetween(from, to).count()) + " ms of silence in its place";
}

}  // namespace tarvo::test
