/*
 * Records the streams of chosen applications and hands them out as one run of audio blocks. Three
 * kinds of thread meet here: PulseAudio's loop thread, whose callbacks fill the listings or raise
 * flags; the stream captures' handlers, which add sound to the mix; and the worker in run(), which
 * acts on the flags and calls the recipient. mutex_ guards the mix and the flags, the loop's lock
 * guards the context and what a listing collects. Loop callbacks take mutex_ while the loop's lock
 * is held, so the loop's lock must not be taken with mutex_ held.
 */
#include "platform/pulse/ApplicationSoundCapture.h"

#include "platform/pulse/PulseClient.h"
#include "platform/pulse/PulseServices.h"

#include "platform/Error.h"
#include "platform/MediaTime.h"
#include "platform/SampleBuffer.h"

#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/subscribe.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>
#include <utility>

namespace tarvo::pulse {

namespace {

using namespace std::chrono_literals;

// How often the run of sound goes out: often enough that the recording's check for sound that
// stopped coming never waits long, rarely enough to cost nothing.
constexpr auto kHandOutInterval = 50ms;
// A stream's capture hands its sound over in runs of up to 100 ms (plus its 10 ms fragments and
// a busy thread's delay); the run goes out this far behind now, so that what a stream captured
// has come before the run passes it.
constexpr int64_t kHoldBackNs = 300'000'000;
// While paused a stream's capture hands over half a second at a time, and what it held at the
// resume may come that late: the run waits that much longer until a second after the resume.
constexpr int64_t kPausedHoldBackNs = 900'000'000;
constexpr int64_t kResumeSettledNs = 1'000'000'000;

// Puts "now" on the scale that capture times are converted to as well, so the two can be compared
// and subtracted directly.
int64_t hostNowNs() { return hostTimeNow().converted(kHostTimescale).value; }

// The lambda takes unsigned char because tolower() is undefined for negative values, which the
// bytes of non-ASCII UTF-8 text would be where char is signed.
std::string lowered(std::string text)
{
    // Application names and binaries are matched ignoring the case of Latin letters; other
    // scripts have none.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Serves both as the error callback given to startClient() and as the direct way out of connect(),
// start() and playingNow(), so each failure carries the same wording plus its cause.
[[noreturn]] void throwNoServer(const std::string& cause)
{
    throw PlatformError("无法录制应用声音（没有可用的声音服务：" + cause + "）");
}

}  // namespace

ApplicationSoundCapture::ApplicationSoundCapture(std::vector<std::string> applications)
    : applications_(std::move(applications))
{
}

ApplicationSoundCapture::~ApplicationSoundCapture() { stop(); }

void ApplicationSoundCapture::connect()
{
    // The state callback gets `this` and signals the loop, which is what wakes the wait below.
    startClient(loop_, context_, &contextStateChanged, this, throwNoServer);
    LoopLock lock(loop_.get());
    // The context gives up by itself on a server that does not answer.
    while (pa_context_get_state(context_.get()) != PA_CONTEXT_READY) {
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_.get())))
            throwNoServer(pa_strerror(pa_context_errno(context_.get())));
        // Waiting releases the loop's lock, so the loop thread can go on connecting; the state is
        // read again after each wake-up.
        pa_threaded_mainloop_wait(loop_.get());
    }
}

// Works from any stage: after a connect() that failed half-way, and a second time, when both
// handles are already null.
void ApplicationSoundCapture::disconnect()
{
    if (context_) {
        {
            LoopLock lock(loop_.get());
            // The callbacks go first, under the loop's lock: disconnecting changes the state, and
            // contextStateChanged() would otherwise record a deliberate goodbye as a lost server.
            pa_context_set_state_callback(context_.get(), nullptr, nullptr);
            pa_context_set_subscribe_callback(context_.get(), nullptr, nullptr);
            pa_context_disconnect(context_.get());
        }
    }
    // Stopping joins the loop thread, so the loop's lock must be free by now. Only then is the
    // context released, and the loop it runs on after it.
    if (loop_)
        pa_threaded_mainloop_stop(loop_.get());
    context_.reset();
    loop_.reset();
}

// Blocks until the server has answered both listings, so it must run on another thread than the
// loop's, whose callbacks it waits for.
std::vector<ApplicationSoundCapture::PlayingStream> ApplicationSoundCapture::playingNow()
{
    LoopLock lock(loop_.get());
    const auto await = [&](pa_operation* made) {
        if (!made)
            throwNoServer(pa_strerror(pa_context_errno(context_.get())));
        const OperationPtr operation(made);
        // The context is watched too: on a broken connection the answer would not come, and the
        // check after the loop turns that into an error.
        while (pa_operation_get_state(operation.get()) == PA_OPERATION_RUNNING
               && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_.get())))
            pa_threaded_mainloop_wait(loop_.get());
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_.get())))
            throwNoServer(pa_strerror(pa_context_errno(context_.get())));
    };
    // The callbacks only add entries, so what an earlier listing left must go first.
    sinks_.clear();
    listed_.clear();
    await(pa_context_get_sink_info_list(context_.get(), &sinkArrived, this));
    // A stream names its output by index alone; the sinks listed just before supply the name that
    // follow() compares and records from.
    await(pa_context_get_sink_input_info_list(context_.get(), &sinkInputArrived, this));
    std::vector<PlayingStream> playing;
    for (auto& [sinkIndex, stream] : listed_) {
        const auto sink = sinks_.find(sinkIndex);
        if (sink == sinks_.end())
            continue;  // an output that went away meanwhile: the next event lists it again
        stream.sink = sink->second;
        playing.push_back(std::move(stream));
    }
    return playing;
}

// With an empty list this is false for every stream.
bool ApplicationSoundCapture::chosen(const SoundApplication& application) const
{
    return std::any_of(applications_.begin(), applications_.end(),
                       [&](const std::string& wanted) { return namesApplication(wanted, application); });
}

void ApplicationSoundCapture::start(SampleHandler onSamples, FailureHandler onFailure)
{
    // connect() fills loop_ and disconnect() empties it, so a loop marks a capture in use.
    if (loop_)
        throw std::logic_error("ApplicationSoundCapture::start called twice");
    onSamples_ = std::move(onSamples);
    onFailure_ = std::move(onFailure);
    try {
        connect();
        {
            LoopLock lock(loop_.get());
            // Subscribing comes before the first listing: a stream that begins between the two
            // raises changed_, and run() lists again on its first pass.
            pa_context_set_subscribe_callback(context_.get(), &sinkInputChanged, this);
            if (OperationPtr subscribed{pa_context_subscribe(context_.get(), PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr)};
                !subscribed)
                throwNoServer(pa_strerror(pa_context_errno(context_.get())));
        }
        // Streams already playing are recorded from the start: the first picture waits until
        // their outputs hand over what plays then, as for the system sound.
        originNs_ = hostNowNs();
        // The stream captures may deliver as soon as follow() starts them, and their handlers use
        // mix_ without testing it, so a provisional mix has to exist first.
        mix_.emplace(originNs_);
        follow(playingNow());
        // The latest start wins, so the run begins where every followed stream has sound. With
        // "now" at 1000 ms and streams starting at 1020 and 1050 ms, the origin becomes 1050 ms.
        for (const auto& [index, stream] : followed_)
            originNs_ = std::max(originNs_, stream.capture->soundStartsAt().converted(kHostTimescale).value);
        {
            std::lock_guard guard(mutex_);
            mix_.emplace(originNs_);  // sound from before the origin is left out
        }
    } catch (...) {
        // The stream captures' handlers use this object, so they are stopped before the exception
        // leaves.
        stopFollowing();
        disconnect();
        throw;
    }
    // Started last: until here start() has followed_ to itself, and afterwards the new thread
    // does, until stop() has joined it.
    thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

void ApplicationSoundCapture::follow(const std::vector<PlayingStream>& playing)
{
    std::set<uint64_t> ended;
    {
        // Taken as a whole: a recording that ends during this pass adds its key to the emptied set
        // and raises changed_, so the next pass deals with it.
        std::lock_guard guard(mutex_);
        ended.swap(ended_);
    }
    // Ended (the stream went away, or its output did), moved, or no longer listed.
    for (auto it = followed_.begin(); it != followed_.end();) {
        const auto now = std::find_if(playing.begin(), playing.end(),
                                      [&](const PlayingStream& p) { return p.sinkInput == it->first; });
        // A stream can still be listed on the same output although its recording ended, which only
        // the key tells. If stream 7 moves from output A to B, its old recording under key 1 is
        // dropped here and the loop below starts another under key 2.
        if (now == playing.end() || now->sink != it->second.sink || ended.count(it->second.key) != 0) {
            // Stopped without mutex_: the capture hands over its remaining sound, and the handler
            // that receives it takes that mutex.
            it->second.capture->stop();
            {
                std::lock_guard guard(mutex_);
                mix_->forget(it->second.key);
            }
            it = followed_.erase(it);
        } else {
            ++it;
        }
    }
    for (const PlayingStream& stream : playing) {
        if (!chosen(stream.application) || followed_.count(stream.sinkInput) != 0)
            continue;
        FollowedStream followed{nextKey_++, stream.sink,
                                std::make_unique<PulseAudioCapture>(
                                    PulseAudioCapture::Target{false, std::nullopt, stream.sinkInput, stream.sink})};
        // Copied out because `followed` is moved into the map below, while the handlers need the
        // key for as long as the capture runs.
        const uint64_t key = followed.key;
        try {
            followed.capture->start(
                [this, key](const SampleBuffer::Ptr& sample) {
                    const std::shared_ptr<const AudioBlock> block = sample->audioBlock();
                    if (!block)
                        return;
                    // Relies on the stream's capture delivering 32-bit float samples.
                    const auto* values = reinterpret_cast<const float*>(block->bytes.data());
                    std::lock_guard guard(mutex_);
                    mix_->add(key, sample->presentationTime().converted(kHostTimescale).value,
                              std::span<const float>(values, block->bytes.size() / sizeof(float)));
                },
                [this, key](std::exception_ptr) {
                    // The stream ended or moved (the server ends a recording of it then); a lost
                    // server is the watch's to report.
                    std::lock_guard guard(mutex_);
                    ended_.insert(key);
                    changed_ = true;
                    wake_.notify_all();
                });
        } catch (const PlatformError&) {
            // It was not entered in followed_, so if the stream is still listed at the next
            // change, it is tried again.
            continue;  // gone before its recording began
        }
        // A stream that appears during a pause must start out paused like the others; run() speaks
        // to the captures again only when the state changes.
        if (followedPaused_)
            followed.capture->setPaused(true);
        followed_.emplace(stream.sinkInput, std::move(followed));
    }
}

void ApplicationSoundCapture::run(std::stop_token stop)
{
    while (!stop.stop_requested()) {
        bool changed = false;
        bool lost = false;
        bool paused = false;
        int64_t holdBackNs = kHoldBackNs;
        {
            std::unique_lock lock(mutex_);
            // Wakes on a stop request, on a raised flag or after the interval, whichever comes
            // first.
            wake_.wait_for(lock, stop, kHandOutInterval, [&] { return changed_ || serverLost_ || pauseChanged_; });
            // Cleared before the listing, so an event that arrives while the server is being asked
            // leads to another pass.
            changed = std::exchange(changed_, false);
            lost = serverLost_;
            pauseChanged_ = false;
            paused = paused_;
            // 0.4 s after a resume the run still ends 900 ms behind now; 1.2 s after it, 300 ms
            // behind.
            if (paused_ || hostNowNs() - resumedNs_ < kResumeSettledNs)
                holdBackNs = kPausedHoldBackNs;
        }
        if (stop.stop_requested())
            return;
        if (lost) {
            try {
                // Whatever the handler throws is swallowed, since an exception leaving a thread's
                // function ends the process.
                onFailure_(std::make_exception_ptr(PlatformError(
                    "应用声音服务已断开（" + std::string(pa_strerror(pa_context_errno(context_.get()))) + "）")));
            } catch (...) {
            }
            return;
        }
        if (changed) {
            try {
                follow(playingNow());
            } catch (const PlatformError&) {
                // The server went away: its state callback reports it.
            }
        }
        // Comes after follow(), so newly followed streams, started with the old state, are
        // switched too. A pause and resume between two passes leaves both values equal, and no
        // capture is told.
        if (paused != followedPaused_) {
            followedPaused_ = paused;
            for (auto& [index, stream] : followed_)
                stream.capture->setPaused(paused);
        }
        handOut(hostNowNs() - holdBackNs);
        if (failed_)
            return;
    }
}

// Only leaves word for run(), which alone passes it on to the captures, so the caller does not
// wait for them.
void ApplicationSoundCapture::setPaused(bool paused)
{
    std::lock_guard guard(mutex_);
    // A repeated resume must not renew resumedNs_, which would prolong the longer hold-back.
    if (paused == paused_)
        return;
    paused_ = paused;
    if (!paused)
        resumedNs_ = hostNowNs();
    pauseChanged_ = true;
    wake_.notify_all();
}

void ApplicationSoundCapture::handOut(int64_t untilNs)
{
    std::vector<float> frames;
    int64_t startNs = 0;
    {
        std::lock_guard guard(mutex_);
        // Read before take(), under the same lock, as this is the time given to the first frame
        // taken.
        startNs = mix_->nextNs();
        frames = mix_->take(untilNs);
        heardSound_ = mix_->heardSound();
    }
    if (frames.empty())
        return;
    auto block = std::make_shared<AudioBlock>();
    block->description = AudioStreamDescription::float32Stereo48k();
    const auto* bytes = reinterpret_cast<const uint8_t*>(frames.data());
    block->bytes.assign(bytes, bytes + frames.size() * sizeof(float));
    const SampleTiming timing{MediaTime::make(1, ApplicationSoundMix::kRate), MediaTime::make(startNs, kHostTimescale),
                              MediaTime::invalid()};
    try {
        // Called without mutex_, so the recipient may call setPaused(), heardChosenSound() or
        // stop() from inside its handler.
        onSamples_(SampleBuffer::makeAudio(std::move(block), timing));
    } catch (...) {
        // Makes run() end and keeps stop() from handing out a last run.
        failed_ = true;
        try {
            onFailure_(std::current_exception());
        } catch (...) {
        }
    }
}

void ApplicationSoundCapture::stopFollowing()
{
    for (auto& [index, stream] : followed_)
        stream.capture->stop();  // each hands over what it has
    followed_.clear();
}

// The order matters: the worker is joined so that followed_ is free, the captures are stopped so
// that their last sound reaches the mix, the rest is handed out, and the connection closes last.
void ApplicationSoundCapture::stop()
{
    // A thread cannot join itself. The thread stays joinable, so the later call from outside still
    // does the full shutdown.
    if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) {
        thread_.request_stop();  // from inside a handler: the owner's stop or destructor joins
        return;
    }
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
        stopFollowing();
        bool lost = false;
        {
            std::lock_guard guard(mutex_);
            lost = serverLost_;
        }
        // No hold-back is needed here, because the stopped captures have nothing more to bring.
        if (!lost && !failed_)
            handOut(hostNowNs());  // the end of the recording keeps its sound
    }
    disconnect();
}

MediaTime ApplicationSoundCapture::soundStartsAt() const { return MediaTime::make(originNs_, kHostTimescale); }

// Uses the same loop_ and context_ as a recording, so it is for a capture that is not started.
void ApplicationSoundCapture::checkServer()
{
    connect();
    disconnect();
}

bool ApplicationSoundCapture::heardChosenSound() const
{
    std::lock_guard guard(mutex_);
    return heardSound_;
}

// Like checkServer(), for a capture that is not started. An application with two streams of the
// same name and binary appears once, with the details of the stream listed first.
std::vector<SoundApplication> ApplicationSoundCapture::listApplications()
{
    std::vector<SoundApplication> applications;
    try {
        connect();
        for (PlayingStream& stream : playingNow()) {
            const bool known = std::any_of(applications.begin(), applications.end(), [&](const SoundApplication& a) {
                return a.name == stream.application.name && a.binary == stream.application.binary;
            });
            if (!known)
                applications.push_back(std::move(stream.application));
        }
    } catch (...) {
        disconnect();
        throw;
    }
    disconnect();
    return applications;
}

// Runs on the loop thread with the loop's lock held. Each change is signalled, good or bad, so
// that connect() and playingNow() look at the state again.
void ApplicationSoundCapture::contextStateChanged(pa_context* context, void* self)
{
    auto* capture = static_cast<ApplicationSoundCapture*>(self);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
        std::lock_guard guard(capture->mutex_);
        capture->serverLost_ = true;
        capture->wake_.notify_all();
    }
    pa_threaded_mainloop_signal(capture->loop_.get(), 0);
}

// The kind of event and the stream's index are ignored: run() asks for the complete list anyway,
// so several events before its next pass cost one listing.
void ApplicationSoundCapture::sinkInputChanged(pa_context*, pa_subscription_event_type_t, uint32_t, void* self)
{
    auto* capture = static_cast<ApplicationSoundCapture*>(self);
    std::lock_guard guard(capture->mutex_);
    capture->changed_ = true;
    capture->wake_.notify_all();
}

// Called once per output and once more without an entry at the end of the list; that last call
// must signal too, or playingNow() would not notice that the listing is finished.
void ApplicationSoundCapture::sinkArrived(pa_context*, const pa_sink_info* info, int, void* self)
{
    auto* capture = static_cast<ApplicationSoundCapture*>(self);
    if (info && info->name)
        capture->sinks_[info->index] = info->name;
    pa_threaded_mainloop_signal(capture->loop_.get(), 0);
}

void ApplicationSoundCapture::sinkInputArrived(pa_context*, const pa_sink_input_info* info, int, void* self)
{
    auto* capture = static_cast<ApplicationSoundCapture*>(self);
    if (info) {
        const char* name = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_NAME);
        const char* binary = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
        // An absent or empty name gives way to the binary: name "" with binary "player" is listed
        // as "player". A stream with neither is left out, as nothing could choose it.
        SoundApplication application{info->index, name && *name ? name : binary ? binary : "", binary ? binary : ""};
        if (!application.name.empty())
            capture->listed_.emplace_back(info->sink, PlayingStream{info->index, {}, std::move(application)});
    }
    pa_threaded_mainloop_signal(capture->loop_.get(), 0);
}

// The whole text must match: "Player" finds "player", "play" does not. An empty wish is refused
// because an application may have an empty binary, which it would equal.
bool namesApplication(const std::string& wanted, const SoundApplication& application)
{
    const std::string name = lowered(wanted);
    return !name.empty() && (name == lowered(application.name) || name == lowered(application.binary));
}

std::vector<SoundApplication> listSoundApplications() { return ApplicationSoundCapture({}).listApplications(); }

// No chosen application means the whole system sound; an ApplicationSoundCapture with an empty
// list would follow no stream at all.
std::unique_ptr<AudioCapture> makeComputerSoundCapture(const std::vector<std::string>& applications)
{
    if (applications.empty())
        return makeSystemAudioCapture();
    return std::make_unique<ApplicationSoundCapture>(applications);
}

}  // namespace tarvo::pulse
