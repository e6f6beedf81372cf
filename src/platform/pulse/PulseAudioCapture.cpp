#include "platform/pulse/PulseAudioCapture.h"
#include "platform/pulse/PulseClient.h"
#include "platform/pulse/PulseServices.h"

#include "platform/Error.h"
#include "platform/MediaTime.h"
#include "platform/SampleBuffer.h"

#include <pulse/error.h>
#include <pulse/rtclock.h>
#include <pulse/timeval.h>

#include <sys/time.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace tarvo::pulse {

namespace {

constexpr uint32_t kSampleRate = 48000;
constexpr uint8_t kChannels = 2;
constexpr std::size_t kFrameBytes = kChannels * sizeof(float);
// A local server answers in milliseconds; a hung one must not hold up the start of a recording.
constexpr pa_usec_t kStartTimeout = 3 * PA_USEC_PER_SEC;
constexpr const char* kTimeoutText = "3 秒内没有应答";
// Small fragments: the server hands over audio every 10 ms. A record stream's latency is also
// what a monitored sink renders ahead in, and larger fragments (25 ms and more) put PulseAudio's
// timing reports of a monitor off by tens of milliseconds now and then (measured at 100 ms: one
// report in four or five puts the stream's bytes up to 45 ms late), which would move the sound
// against the picture.
constexpr pa_usec_t kFragment = 10 * PA_USEC_PER_MSEC;
// While paused no sound is kept, so neither the timing reports nor the delay matter: half-second
// fragments let the server (and a monitored sink) run at its own pace instead of waking a
// hundred times a second. Still well inside the two seconds after which a silent stream counts
// as stalled. PulseAudio changes the fragments of a running stream without a break in it, and
// the first report after the change back places the sound as exactly as before the pause.
// PipeWire's pulse server does not: after each change its stream has holes of silence and its
// reports step by 35-45 ms for a few hundred milliseconds (a cork does the same, and hands over
// nothing for the first 40 ms after it ends), which would cost the resume its first sound and
// its place; there the stream keeps its short fragments while paused.
constexpr pa_usec_t kPausedFragment = 500 * PA_USEC_PER_MSEC;
// Chunks that follow each other exactly go on together once this much has come (100 ms): each
// hand-over wakes the writer's threads, so joined runs save ninety wake-ups a second there. A
// stop hands over what has come so far.
constexpr int64_t kHandOverFrames = kSampleRate / 10;
// A timing report is extrapolated at the nominal rate; asking again this often keeps a change
// of the device's delay from going unnoticed for long, at one small request per interval.
constexpr int64_t kTimingRefreshNs = 100'000'000;
// Chunks come every 10 ms while sound flows; a longer silence from the server is a pause
// (a suspended or restarted device) after which the old timing report no longer holds.
constexpr int64_t kFlowPauseNs = 100'000'000;
// Chunks that start a flow wait this long at most (200 ms of audio) for a fresh timing report;
// a local server answers within a millisecond.
constexpr int64_t kMaxHeldFrames = kSampleRate / 5;
// PulseAudio's sinks prepare at most 2 s of sound ahead of playing it; a timing report that
// says more is not believed further than this.
constexpr int64_t kLongestPreparedNs = 2'500'000'000;
// An input fed by a sink (a loopback, a remapped monitor, a virtual cable) hands over nothing
// until that sink prepares more sound, which may be up to the 2 s it prepared before the stream
// joined; a recording's first picture does not come before the voice. A real input answers
// within a few milliseconds, and one that stays silent longer is not waited for further.
constexpr pa_usec_t kFirstSoundPatience = 2'500 * PA_USEC_PER_MSEC;

std::string withCause(const char* sentence, const std::string& cause)
{
    return std::string(sentence) + "（" + cause + "）";
}

std::string errorText(pa_context* context)
{
    return pa_strerror(context ? pa_context_errno(context) : PA_ERR_UNKNOWN);
}

int64_t hostNowNs() { return hostTimeNow().converted(kHostTimescale).value; }

const pa_sample_spec kFormat{PA_SAMPLE_FLOAT32LE, kSampleRate, kChannels};

pa_buffer_attr bufferAttributes(pa_usec_t fragment)
{
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<uint32_t>(-1);
    attributes.tlength = static_cast<uint32_t>(-1);
    attributes.prebuf = static_cast<uint32_t>(-1);
    attributes.minreq = static_cast<uint32_t>(-1);
    attributes.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(fragment, &kFormat));
    return attributes;
}

}  // namespace

TimingReport timingReportOf(const pa_timing_info& info, const timeval& wallNow, int64_t hostNowNs)
{
    // The report's time is on the wall clock; its age carries it over to the host clock
    // without letting a wall-clock step in between matter.
    const int64_t ageNs = (static_cast<int64_t>(wallNow.tv_sec) - info.timestamp.tv_sec) * 1'000'000'000
                          + (static_cast<int64_t>(wallNow.tv_usec) - info.timestamp.tv_usec) * 1000;
    const auto usecToNs = [](pa_usec_t usec) { return static_cast<int64_t>(usec) * 1000; };
    // The indexes are the server's as of the report's time. Its transport time is how long the
    // answer took to be read after that (for a record stream): already in the report's age, and
    // long when this process runs late, so it is no part of the capture's delay.
    return TimingReport{true, hostNowNs - ageNs, info.write_index, usecToNs(info.source_usec) - usecToNs(info.sink_usec)};
}

PulseAudioCapture::PulseAudioCapture(Target target)
    : target_(std::move(target)),
      failText_(target_.input       ? "无法录制麦克风" + (target_.device ? "“" + *target_.device + "”" : std::string())
                : target_.sinkInput ? "无法录制应用声音"
                                    : "无法录制系统声音")
{
}

PulseAudioCapture::~PulseAudioCapture()
{
    std::lock_guard guard(stopMutex_);
    tearDown();
}

void PulseAudioCapture::start(SampleHandler onSamples, FailureHandler onFailure)
{
    if (loop_)
        throw std::logic_error("PulseAudioCapture::start called twice");
    onSamples_ = std::move(onSamples);
    onFailure_ = std::move(onFailure);
    try {
        openContext();
        LoopLock lock(loop_.get());
        const pa_usec_t deadline = pa_rtclock_now() + kStartTimeout;
        connectContext(deadline);
        connectStream(target_.input ? inputSource(deadline) : defaultMonitorSource(deadline), deadline);
        if (!serverInfoArrived_)
            queryServerInfo(deadline);
        awaitFirstTiming(deadline);
        if (target_.input) {
            awaitFirstSound();
            // An input holds nothing ahead: what it hands over from now is what it hears now.
            soundStartsNs_ = hostNowNs();
            delivering_ = true;
            return;
        }
        // A sink prepares sound ahead of playing it, as far as its streams let it: up to 2 s
        // for a player that keeps a long buffer. What it had prepared went to the monitor
        // before this stream joined, and it prepares nothing more until that has played, so
        // the stream's first byte is the sound that plays then. A sink that nobody plays into
        // has prepared silence, and a player that starts now is heard only after it as well.
        const bool playing = sinkIsPlaying(deadline);
        const int64_t nowNs = hostNowNs();
        soundStartsNs_ = playing ? std::clamp(reportedTimeOf(0), nowNs, nowNs + kLongestPreparedNs) : nowNs;
        delivering_ = true;  // audio buffered meanwhile goes out with the next read
    } catch (...) {
        tearDown();
        throw;
    }
}

void PulseAudioCapture::checkServer()
{
    if (loop_)
        throw std::logic_error("PulseAudioCapture::checkServer called while started");
    try {
        openContext();
        LoopLock lock(loop_.get());
        const pa_usec_t deadline = pa_rtclock_now() + kStartTimeout;
        connectContext(deadline);
        if (target_.input)
            inputSource(deadline);
        else
            defaultMonitorSource(deadline);
    } catch (...) {
        tearDown();
        throw;
    }
    tearDown();
}

std::vector<AudioInputDevice> PulseAudioCapture::listInputs()
{
    if (loop_)
        throw std::logic_error("PulseAudioCapture::listInputs called while started");
    std::vector<AudioInputDevice> inputs;
    try {
        openContext();
        LoopLock lock(loop_.get());
        const pa_usec_t deadline = pa_rtclock_now() + kStartTimeout;
        connectContext(deadline);
        querySources(nullptr, deadline);
        for (const SourceFacts& source : sources_)
            if (!source.monitor)
                inputs.push_back(AudioInputDevice{source.name, source.description});
    } catch (...) {
        tearDown();
        throw;
    }
    tearDown();
    return inputs;
}

void PulseAudioCapture::openContext()
{
    startClient(loop_, context_, &contextStateChanged, this, throwNoServer);
}

void PulseAudioCapture::stop()
{
    if (loop_ && pa_threaded_mainloop_in_thread(loop_.get())) {
        delivering_ = false;  // the lock is already held: handlers run inside callbacks
        return;
    }
    std::lock_guard guard(stopMutex_);
    if (loop_) {
        LoopLock lock(loop_.get());
        if (delivering_)
            handOver();
    }
    tearDown();
}

void PulseAudioCapture::setPaused(bool paused)
{
    if (!loop_ || pa_threaded_mainloop_in_thread(loop_.get()))
        return;
    LoopLock lock(loop_.get());
    if (!delivering_ || paused == paused_)
        return;
    if (!longFragmentsWhilePaused_)
        return;
    paused_ = paused;
    requestFragment(paused ? kPausedFragment : kFragment);
    if (paused)
        return;
    // The sound of the pause was placed by its count alone, and the reports of long fragments
    // stray by tens of milliseconds: what comes now starts a clock of its own, held for a
    // report taken after it came, as at the start (or, when the server hands over more than
    // the hold at once, placed by the report from before the pause, which the next ones
    // correct). Not one asked for now: PulseAudio's report right after the change back puts
    // the sound a whole paused fragment off.
    resumed_ = true;
}

MediaTime PulseAudioCapture::soundStartsAt() const { return MediaTime::make(soundStartsNs_, kHostTimescale); }

void PulseAudioCapture::tearDown()
{
    if (!loop_)
        return;
    {
        LoopLock lock(loop_.get());
        delivering_ = false;
        if (stream_) {
            pa_stream_set_state_callback(stream_.get(), nullptr, nullptr);
            pa_stream_set_read_callback(stream_.get(), nullptr, nullptr);
            pa_stream_set_latency_update_callback(stream_.get(), nullptr, nullptr);
            if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_.get())))
                pa_stream_disconnect(stream_.get());
        }
        if (context_) {
            pa_context_set_state_callback(context_.get(), nullptr, nullptr);
            pa_context_disconnect(context_.get());
        }
    }
    // Joins the loop's thread: after this no callback can run, so the handles can go.
    pa_threaded_mainloop_stop(loop_.get());
    stream_.reset();
    context_.reset();
    loop_.reset();
}

template <class Done>
bool PulseAudioCapture::waitUntil(Done done, pa_usec_t deadline)
{
    timedOut_ = false;
    TimeEventPtr timer(pa_context_rttime_new(context_.get(), deadline, &deadlinePassed, this),
                       TimeEventFree{pa_threaded_mainloop_get_api(loop_.get())});
    if (!timer)
        throwNoServer("无法设置等待时限");
    while (!done() && !timedOut_)
        pa_threaded_mainloop_wait(loop_.get());
    return done();
}

void PulseAudioCapture::throwStartFailure(const std::string& sentence)
{
    throw PlatformError(withCause(sentence.c_str(), errorText(context_.get())));
}

void PulseAudioCapture::throwNoServer(const std::string& cause)
{
    throw PlatformError(withCause("无法连接系统声音服务", cause), FailureCause::noSoundServer);
}

void PulseAudioCapture::connectContext(pa_usec_t deadline)
{
    pa_context* context = context_.get();
    const bool settled = waitUntil(
        [&] {
            const auto state = pa_context_get_state(context);
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        },
        deadline);
    if (!settled)
        throwNoServer(kTimeoutText);
    if (pa_context_get_state(context) != PA_CONTEXT_READY)
        throwNoServer(errorText(context_.get()));
}

PulseAudioCapture::Operation PulseAudioCapture::awaitOperation(pa_operation* made, pa_usec_t deadline)
{
    OperationPtr operation(made);
    if (!operation)
        return Operation::notMade;
    if (waitUntil([&] { return pa_operation_get_state(operation.get()) != PA_OPERATION_RUNNING; }, deadline))
        return Operation::done;
    pa_operation_cancel(operation.get());
    return Operation::timedOut;
}

void PulseAudioCapture::queryServerInfo(pa_usec_t deadline)
{
    switch (awaitOperation(pa_context_get_server_info(context_.get(), &serverInfoArrived, this), deadline)) {
    case Operation::notMade: throwNoServer(errorText(context_.get()));
    case Operation::timedOut: throwNoServer(kTimeoutText);
    case Operation::done: break;
    }
    if (!serverInfoArrived_)
        throwNoServer(errorText(context_.get()));
}

void PulseAudioCapture::querySources(const std::string* name, pa_usec_t deadline)
{
    sources_.clear();
    pa_operation* query = name
        ? pa_context_get_source_info_by_name(context_.get(), name->c_str(), &sourceInfoArrived, this)
        : pa_context_get_source_info_list(context_.get(), &sourceInfoArrived, this);
    switch (awaitOperation(query, deadline)) {
    case Operation::notMade: throwNoServer(errorText(context_.get()));
    case Operation::timedOut: throwNoServer(kTimeoutText);
    case Operation::done: break;
    }
}

std::string PulseAudioCapture::inputSource(pa_usec_t deadline)
{
    queryServerInfo(deadline);
    const std::string wanted = target_.device.value_or(defaultSource_);
    if (wanted.empty())
        throw PlatformError(withCause("没有可录制的麦克风", "声音服务没有默认输入设备"));
    querySources(&wanted, deadline);
    if (sources_.empty()) {
        throw PlatformError(target_.device ? "找不到麦克风“" + wanted + "”"
                                           : withCause("没有可录制的麦克风", "找不到默认输入设备"));
    }
    const SourceFacts& found = sources_.front();
    const std::string named = "“" + (found.description.empty() ? found.name : found.description) + "”";
    // The server falls back to an output's monitor when it has no input at all: that is the
    // computer's own sound, not a voice.
    if (found.monitor)
        throw PlatformError(target_.device
                                ? named + "不是输入设备，是输出设备的监听"
                                : withCause("没有可录制的麦克风", "默认输入设备是输出设备的监听"));
    failText_ = "无法录制麦克风" + named;
    // The default input is left for the server to choose, so that a change of it is followed.
    return target_.device ? found.name : std::string();
}

std::string PulseAudioCapture::defaultMonitorSource(pa_usec_t deadline)
{
    if (target_.sinkInput) {
        defaultSink_ = target_.sink;  // the output the application plays into
        return defaultSink_ + ".monitor";
    }
    queryServerInfo(deadline);
    if (defaultSink_.empty())
        throw PlatformError(withCause("没有可录制的系统声音", "声音服务没有默认输出设备"));
    // Every sink has a monitor source of this name: what the sink plays.
    return defaultSink_ + ".monitor";
}

bool PulseAudioCapture::sinkIsPlaying(pa_usec_t deadline)
{
    switch (awaitOperation(pa_context_get_sink_info_by_name(context_.get(), defaultSink_.c_str(), &sinkInfoArrived, this),
                           deadline)) {
    case Operation::notMade: throwStartFailure("无法录制系统声音");
    case Operation::timedOut: throw PlatformError(withCause("无法录制系统声音", kTimeoutText));
    case Operation::done: break;
    }
    return sinkPlaying_;
}

void PulseAudioCapture::connectStream(const std::string& source, pa_usec_t deadline)
{
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    // An input of one channel is spread to both by the server.
    stream_.reset(pa_stream_new(context_.get(), target_.input ? "麦克风" : target_.sinkInput ? "应用声音" : "系统声音",
                                &kFormat, &map));
    if (!stream_)
        throwStartFailure(failText_);
    // Only that application's stream, not everything its output plays.
    if (target_.sinkInput && pa_stream_set_monitor_stream(stream_.get(), *target_.sinkInput) < 0)
        throwStartFailure(failText_);
    pa_stream_set_state_callback(stream_.get(), &streamStateChanged, this);
    pa_stream_set_read_callback(stream_.get(), &streamReadable, this);
    pa_stream_set_latency_update_callback(stream_.get(), &timingArrived, this);

    const pa_buffer_attr attributes = bufferAttributes(kFragment);
    // Neither PA_STREAM_INTERPOLATE_TIMING nor pa_stream_get_latency(): that latency is clamped
    // to keep the stream time from going backwards, and for a monitor whose sink holds more
    // than has been recorded yet it is clamped at zero, which put the first half second of
    // sound 250 ms off. Capture times come from the raw timing reports instead (capturedAt),
    // which the capture asks for itself while sound flows (no PA_STREAM_AUTO_TIMING_UPDATE).
    // A named input that goes away ends the stream rather than being moved to another source
    // (perhaps a monitor, the computer's own sound on the voice's track).
    // An application's stream moved to another output ends this one; whoever follows the
    // application records it there afresh.
    const bool pinned = (target_.input && target_.device) || target_.sinkInput;
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | (pinned ? PA_STREAM_DONT_MOVE : 0));
    if (pa_stream_connect_record(stream_.get(), source.empty() ? nullptr : source.c_str(), &attributes, flags) < 0)
        throwStartFailure(failText_);

    pa_stream* stream = stream_.get();
    const bool settled = waitUntil(
        [&] {
            const auto state = pa_stream_get_state(stream);
            return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        },
        deadline);
    if (!settled)
        throw PlatformError(withCause(failText_.c_str(), kTimeoutText));
    if (pa_stream_get_state(stream) != PA_STREAM_READY)
        throwStartFailure(failText_);
}

void PulseAudioCapture::awaitFirstTiming(pa_usec_t deadline)
{
    // A server that reports no timing gives sound that cannot be placed on the host clock.
    switch (awaitOperation(pa_stream_update_timing_info(stream_.get(), &operationFinished, this), deadline)) {
    case Operation::notMade: throwStartFailure(failText_);
    case Operation::timedOut: throw PlatformError(withCause(failText_.c_str(), kTimeoutText));
    case Operation::done: break;
    }
    if (pa_stream_get_state(stream_.get()) != PA_STREAM_READY)
        throwStartFailure(failText_);
    if (!timing_.valid)
        throw PlatformError(withCause(failText_.c_str(), "声音服务没有给出时间信息"));
}

void PulseAudioCapture::awaitFirstSound()
{
    pa_stream* stream = stream_.get();
    waitUntil([&] { return pa_stream_readable_size(stream) != 0 || pa_stream_get_state(stream) != PA_STREAM_READY; },
              pa_rtclock_now() + kFirstSoundPatience);
    if (pa_stream_get_state(stream) != PA_STREAM_READY)
        throwStartFailure(failText_);
}

void PulseAudioCapture::readAvailable()
{
    while (delivering_) {
        const void* data = nullptr;
        size_t size = 0;
        if (pa_stream_peek(stream_.get(), &data, &size) < 0) {
            reportLostServer();
            return;
        }
        if (size == 0)
            break;
        const pa_timing_info* info = pa_stream_get_timing_info(stream_.get());
        Chunk chunk;
        if (info && !info->read_index_corrupt)
            chunk.position = info->read_index;
        // No data with a size is a hole in the stream: it lasted that long, so it stays as silence.
        // The record queue hands out whole frames only.
        const auto* first = static_cast<const uint8_t*>(data);
        chunk.bytes = data ? std::vector<uint8_t>(first, first + size) : std::vector<uint8_t>(size, 0);
        pa_stream_drop(stream_.get());

        const int64_t nowNs = hostNowNs();
        if (paused_ && held_.empty()) {
            // Nothing of it is kept: no report is asked for, and the sound before the pause
            // that comes with it stays joined to what came before.
            lastChunkNs_ = nowNs;
            chunk.position.reset();
            deliver(std::move(chunk));
            continue;
        }
        const bool flowStarts = !clock_.anchored() || resumed_ || nowNs - lastChunkNs_ > kFlowPauseNs;
        lastChunkNs_ = nowNs;
        if (resumed_ && held_.empty()) {
            // A clock of its own for the flow after the resume: the measurements of the pause's
            // long fragments say nothing of it.
            handOver();
            clock_ = AudioClock();
            resumed_ = false;
        }
        if (held_.empty() && !flowStarts) {
            deliver(std::move(chunk));
            continue;
        }
        if (held_.empty()) {
            flowStartedNs_ = nowNs;
            requestTiming();
        }
        heldFrames_ += static_cast<int64_t>(chunk.bytes.size() / kFrameBytes);
        held_.push_back(std::move(chunk));
        if (heldFrames_ >= kMaxHeldFrames)
            releaseHeld();  // the server is slow to report: go on with the report we have
    }
    if (delivering_ && paused_)
        handOver();
    if (delivering_ && !paused_ && !timingRequested_ && hostNowNs() - timing_.takenNs >= kTimingRefreshNs)
        requestTiming();
}

void PulseAudioCapture::releaseHeld()
{
    auto held = std::move(held_);
    held_.clear();
    heldFrames_ = 0;
    for (auto& chunk : held)
        if (delivering_)
            deliver(std::move(chunk));
}

std::optional<int64_t> PulseAudioCapture::capturedAt(const Chunk& chunk)
{
    if (timing_.valid && chunk.position)
        return reportedTimeOf(*chunk.position);
    if (!clock_.anchored())  // later measurements pull it into place
        return hostNowNs() - clock_.framesToNs(static_cast<int64_t>(chunk.bytes.size() / kFrameBytes));
    return std::nullopt;
}

int64_t PulseAudioCapture::reportedTimeOf(int64_t position) const
{
    const int64_t framesAfterReport = (position - timing_.writeIndex) / static_cast<int64_t>(kFrameBytes);
    return timing_.takenNs + clock_.framesToNs(framesAfterReport) - timing_.delayNs;
}

void PulseAudioCapture::deliver(Chunk chunk)
{
    const auto frames = static_cast<int64_t>(chunk.bytes.size() / kFrameBytes);
    if (frames == 0)
        return;
    const std::optional<int64_t> capturedNs = capturedAt(chunk);
    const ChunkPlacement placement = clock_.place(frames, capturedNs);
    // A chunk the clock moved (slewed or re-anchored) starts a hand-over of its own.
    if (pending_ && (placement.slewNs != 0 || placement.reanchored))
        handOver();
    if (!pending_) {
        pending_ = std::make_shared<AudioBlock>();
        pending_->description = AudioStreamDescription::float32Stereo48k();
        pending_->bytes = std::move(chunk.bytes);
        pendingStartNs_ = placement.presentationNs;
    } else {
        pending_->bytes.insert(pending_->bytes.end(), chunk.bytes.begin(), chunk.bytes.end());
    }
    // While paused what came at once goes on at once, however long (readAvailable).
    if (!paused_ && static_cast<int64_t>(pending_->bytes.size() / kFrameBytes) >= kHandOverFrames)
        handOver();
}

void PulseAudioCapture::handOver()
{
    if (!pending_)
        return;
    const SampleTiming timing{MediaTime::make(1, static_cast<int32_t>(kSampleRate)),
                              MediaTime::make(pendingStartNs_, kHostTimescale), MediaTime::invalid()};
    const SampleBuffer::Ptr sample = SampleBuffer::makeAudio(std::move(pending_), timing);
    pending_.reset();
    try {
        onSamples_(sample);
    } catch (...) {
        reportFailure(std::current_exception());
    }
}

void PulseAudioCapture::requestTiming()
{
    if (OperationPtr request{pa_stream_update_timing_info(stream_.get(), nullptr, nullptr)})
        timingRequested_ = true;
}

void PulseAudioCapture::requestFragment(pa_usec_t fragment)
{
    const pa_buffer_attr attributes = bufferAttributes(fragment);
    // A server that cannot change it goes on as it was: that costs more, but loses nothing.
    OperationPtr request{pa_stream_set_buffer_attr(stream_.get(), &attributes, nullptr, nullptr)};
}

void PulseAudioCapture::reportFailure(std::exception_ptr error)
{
    if (!delivering_)
        return;
    delivering_ = false;
    try {
        onFailure_(std::move(error));
    } catch (...) {
        // Runs on libpulse's thread: nothing may unwind through the C library.
    }
}

void PulseAudioCapture::reportLostServer()
{
    if (delivering_)
        reportFailure(std::make_exception_ptr(PlatformError(
            withCause(target_.input ? "麦克风已断开" : "系统声音服务已断开", errorText(context_.get())))));
}

void PulseAudioCapture::contextStateChanged(pa_context* context, void* self)
{
    auto* capture = static_cast<PulseAudioCapture*>(self);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)))
        capture->reportLostServer();
    pa_threaded_mainloop_signal(capture->loop_.get(), 0);
}

void PulseAudioCapture::streamStateChanged(pa_stream* stream, void* self)
{
    auto* capture = static_cast<PulseAudioCapture*>(self);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream)))
        capture->reportLostServer();
    pa_threaded_mainloop_signal(capture->loop_.get(), 0);
}

void PulseAudioCapture::streamReadable(pa_stream*, size_t, void* self)
{
    auto* capture = static_cast<PulseAudioCapture*>(self);
    if (!capture->delivering_) {
        pa_threaded_mainloop_signal(capture->loop_.get(), 0);  // the start may wait for the first sound
        return;
    }
    capture->readAvailable();
}

void PulseAudioCapture::timingArrived(pa_stream* stream, void* self)
{
    auto* capture = static_cast<PulseAudioCapture*>(self);
    capture->timingRequested_ = false;
    const pa_timing_info* info = pa_stream_get_timing_info(stream);
    if (!info || info->write_index_corrupt) {
        capture->timing_.valid = false;
        return;
    }
    timeval wallNow{};
    gettimeofday(&wallNow, nullptr);
    capture->timing_ = timingReportOf(*info, wallNow, hostNowNs());
    if (!capture->held_.empty() && capture->timing_.takenNs >= capture->flowStartedNs_)
        capture->releaseHeld();
}

void PulseAudioCapture::serverInfoArrived(pa_context*, const pa_server_info* info, void* self)
{
    auto* capture = static_cast<PulseAudioCapture*>(self);
    if (info) {
        capture->serverInfoArrived_ = true;
        // "PulseAudio (on PipeWire 0.3.65)" for PipeWire's pulse server.
        capture->longFragmentsWhilePaused_ = !(info->server_name && std::strstr(info->server_name, "PipeWire"));
        capture->defaultSink_ = info->default_sink_name ? info->default_sink_name : "";
        capture->defaultSource_ = info->default_source_name ? info->default_source_name : "";
    }
    pa_threaded_mainloop_signal(capture->loop_.get(), 0);
}

void PulseAudioCapture::sourceInfoArrived(pa_context*, const pa_source_info* info, int, void* self)
{
    auto* capture = static_cast<PulseAudioCapture*>(self);
    if (info) {
        capture->sources_.push_back(SourceFacts{info->name ? info->name : "",
                                                info->description ? info->description : "",
                                                info->monitor_of_sink != PA_INVALID_INDEX});
    }
    pa_threaded_mainloop_signal(capture->loop_.get(), 0);
}

void PulseAudioCapture::sinkInfoArrived(pa_context*, const pa_sink_info* info, int last, void* self)
{
    auto* capture = static_cast<PulseAudioCapture*>(self);
    // Running means a stream plays into it (its monitor's streams do not count). A sink that
    // cannot say (last < 0) is taken as playing: waiting for nothing costs less than losing sound.
    if (last < 0 || (info && info->state == PA_SINK_RUNNING))
        capture->sinkPlaying_ = true;
    pa_threaded_mainloop_signal(capture->loop_.get(), 0);
}

void PulseAudioCapture::operationFinished(pa_stream*, int, void* self)
{
    pa_threaded_mainloop_signal(static_cast<PulseAudioCapture*>(self)->loop_.get(), 0);
}

void PulseAudioCapture::deadlinePassed(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self)
{
    auto* capture = static_cast<PulseAudioCapture*>(self);
    capture->timedOut_ = true;
    pa_threaded_mainloop_signal(capture->loop_.get(), 0);
}

std::unique_ptr<AudioCapture> makeSystemAudioCapture() { return std::make_unique<PulseAudioCapture>(); }

std::vector<AudioInputDevice> listAudioInputs() { return PulseAudioCapture().listInputs(); }

std::unique_ptr<AudioCapture> makeMicrophoneCapture(std::optional<std::string> device)
{
    return std::make_unique<PulseAudioCapture>(PulseAudioCapture::Target{true, std::move(device), std::nullopt, {}});
}

}  // namespace tarvo::pulse
