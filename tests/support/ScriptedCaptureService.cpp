/*
 * Answers listings, dialogs and streams from fields a test sets, and makes up pictures and sound
 * on a thread per running stream. makeStream() returns a stream holding a reference to the
 * service, so the service must outlive it. startCapture() launches run(), which paces frames and
 * sound chunks; hand() posts each to its output's queue, and halt() joins the thread and waits for
 * what was posted. Outputs have to be added before startCapture(), since the delivery thread reads
 * their list without a lock. The service's mutex may be held while a stream's is taken, not the
 * other way round.
 */
#include "support/ScriptedCaptureService.h"

#include "platform/Error.h"
#include "platform/PixelBuffer.h"
#include "platform/SampleBuffer.h"

#include <QCoroTimer>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <utility>

namespace tarvo::test {

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr int64_t kAudioChunkFrames = 480;  // 10 ms at 48 kHz, a typical capture period
// Has to equal kAudioChunkFrames / 48000 s: a longer or shorter period would let the sound fall
// behind or run ahead of the host clock its times are taken from.
constexpr auto kAudioChunk = 10ms;
constexpr double kToneHz = 440;

}  // namespace

// One capture: a delivery thread from startCapture to stopCapture (or to its own failure).
class ScriptedStream : public Stream {
public:
    ScriptedStream(ScriptedCaptureService& service, StreamConfiguration configuration, StreamDelegate* delegate)
        : service_(service), configuration_(std::move(configuration)), delegate_(delegate)
    {
        ++service_.streamsAlive;
    }
    ~ScriptedStream() override
    {
        // Blocks already posted hold a plain pointer to this stream, so they must have run before
        // its members go.
        halt();
        --service_.streamsAlive;
    }

    void addStreamOutput(std::shared_ptr<StreamOutput> output, StreamOutputType type, SerialQueue& queue) override
    {
        if (service_.addOutputError)
            throw PlatformError(*service_.addOutputError);
        service_.lastOutputTypes.push_back(type);
        outputs_.push_back(Output{std::move(output), type, &queue});
    }

    QCoro::Task<> prepareCapture() override
    {
        service_.preparedAt.push_back(hostTimeNow());
        co_await QCoro::sleepFor(service_.answerDelay);
    }

    QCoro::Task<> startCapture() override
    {
        service_.startedAt.push_back(hostTimeNow());
        const auto delay = service_.answerDelay;
        if (service_.startError) {
            // Copied before the wait, so the answer is settled at the call even if the test
            // changes startError meanwhile.
            const std::string error = *service_.startError;
            co_await QCoro::sleepFor(delay);
            throw PlatformError(error);
        }
        failEarly_ = service_.failRightAfterStart;
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
        if (failEarly_) {
            // The report is posted before this answer, so the owner hears it while starting.
            std::unique_lock lock(mutex_);
            // This blocks the caller's thread until run() has made its report, so the delegate
            // must not wait for that thread inside streamDidStopWithError().
            wake_.wait(lock, [&] { return earlyReported_; });
        }
        co_await QCoro::sleepFor(delay);
    }

    QCoro::Task<> stopCapture() override
    {
        ++service_.stopCalls;
        const auto delay = service_.answerDelay;
        const auto error = service_.stopError;
        // Stops first and answers later, so deliveries are over even when an error is then
        // reported. The wait in halt() blocks this thread, so an output's queue must be served by
        // another one.
        halt();
        co_await QCoro::sleepFor(delay);
        if (error)
            throw PlatformError(*error);
    }

    void requestFailure(const std::string& description)
    {
        {
            std::lock_guard lock(mutex_);
            failure_ = description;
        }
        wake_.notify_all();
    }

private:
    struct Output {
        std::shared_ptr<StreamOutput> output;
        StreamOutputType type;
        SerialQueue* queue;
    };

    // Stops delivering and waits until every block handed to a queue has run: after this no
    // sample of this stream reaches an output.
    void halt()
    {
        service_.setLive(nullptr, this);
        if (thread_.joinable()) {
            thread_.request_stop();
            wake_.notify_all();
            thread_.join();
        }
        // Waited for only after the join: with the delivery thread gone pending_ can only fall, so
        // zero is final.
        std::unique_lock lock(drainMutex_);
        drained_.wait(lock, [&] { return pending_ == 0; });
    }

    void run(std::stop_token stop)
    {
        service_.setLive(this, nullptr);
        if (failEarly_) {
            report(*failEarly_);
            std::lock_guard lock(mutex_);
            earlyReported_ = true;
            wake_.notify_all();
            return;
        }
        // An interval of 1/30 s gives a frame about every 33.3 ms. An invalid, zero or negative
        // one falls back to 16 ms, as the schedule would otherwise not advance.
        const MediaTime frameTime = configuration_.minimumFrameInterval;
        const auto interval = frameTime.isNumeric() && frameTime.seconds() > 0
                                  ? std::chrono::duration_cast<SteadyClock::duration>(
                                        std::chrono::duration<double>(frameTime.seconds()))
                                  : SteadyClock::duration(std::chrono::milliseconds(16));
        const bool audio = configuration_.capturesAudio;
        auto nextFrame = SteadyClock::now();
        auto nextAudio = nextFrame + kAudioChunk;
        int64_t index = 0;

        std::unique_lock lock(mutex_);
        while (!stop.stop_requested()) {
            if (failure_) {
                const std::string description = *failure_;
                // report() locks the service's mutex, and failLiveStream() takes that one before
                // mutex_; keeping mutex_ here could deadlock the two.
                lock.unlock();
                report(description);
                return;
            }
            const auto now = SteadyClock::now();
            if (now >= nextFrame) {
                lock.unlock();
                // The index moves on even if the frame is then skipped, so a gap in the delivered
                // indices shows where frames were lost.
                deliverFrame(index++);
                lock.lock();
                // Due at 100 ms with 16 ms between frames: served at 110 the next stays at 116,
                // served at 150 it moves from 116 to 166.
                nextFrame += interval;
                if (nextFrame < now)  // late (a slow machine): keep the rate, do not catch up in a burst
                    nextFrame = now + interval;
            }
            if (audio && now >= nextAudio) {
                lock.unlock();
                // The schedule advances while silenced, so the missing chunks are not made up
                // afterwards. Chunks that are merely late are: unlike frames they follow back to
                // back, one per pass.
                if (!service_.soundSilenced)
                    deliverAudio();
                lock.lock();
                nextAudio += kAudioChunk;
            }
            const auto until = audio ? std::min(nextFrame, nextAudio) : nextFrame;
            wake_.wait_until(lock, stop, until, [&] { return failure_.has_value(); });
        }
    }

    // Stopped by itself: the stream is no longer live, and the delegate hears why.
    void report(const std::string& description)
    {
        // Cleared before the delegate hears, so streamRunning() is already false inside its
        // callback.
        service_.setLive(nullptr, this);
        if (delegate_)
            delegate_->streamDidStopWithError(*this, std::make_exception_ptr(PlatformError(description)));
    }

    void deliverFrame(int64_t index)
    {
        // A real capture does not take a new frame while all of its buffers are still queued,
        // and says so with the next frame it takes.
        if (videoInFlight_ >= std::max(1, configuration_.queueDepth)) {
            // With a depth of 3 and three blocks unfinished, this frame is dropped and the next
            // one taken carries a count of 1. Each screen output has its own block, so two outputs
            // fill the depth twice as fast.
            ++skipped_;
            ++service_.framesSkipped_;
            return;
        }
        const int width = std::max(1, configuration_.width);
        const int height = std::max(1, configuration_.height);
        auto picture = std::make_shared<PixelBuffer>(width, height);
        const auto colour = ScriptedCaptureService::colourOfFrame(index);
        const int side = std::max(1, std::min(width, height) / 8);
        // At 320 × 180 the side is 22 and squareX runs 0, 2, 4 up to 136, then returns to 0 at
        // frame 69, so the square stays within the left half.
        const int squareX = static_cast<int>((index * 2) % std::max(1, width / 2 - side));
        for (int y = 0; y < height; ++y) {
            uint8_t* row = picture->row(y);
            for (int x = 0; x < width; ++x) {
                const bool square = y < side && x >= squareX && x < squareX + side;
                row[4 * x + 0] = square ? 255 : static_cast<uint8_t>(colour.blue);
                row[4 * x + 1] = square ? 255 : static_cast<uint8_t>(colour.green);
                row[4 * x + 2] = square ? 255 : static_cast<uint8_t>(colour.red);
                row[4 * x + 3] = 255;
            }
        }
        const MediaTime pts = hostTimeNow();
        Attachments attachments{{kFrameStatusKey, int64_t{0}}};
        if (skipped_ > 0)
            attachments.emplace(kSkippedFramesKey, std::exchange(skipped_, 0));
        auto sample = SampleBuffer::makeVideo(std::move(picture),
                                              SampleTiming{configuration_.minimumFrameInterval, pts, MediaTime::invalid()},
                                              {std::move(attachments)});
        // Logged before it is handed over, so an output that receives a frame can already find it
        // in deliveredFrames().
        service_.recordFrame(pts, index);
        for (const auto& output : outputs_) {
            if (output.type == StreamOutputType::screen)
                hand(output, sample, true);
        }
    }

    void deliverAudio()
    {
        auto block = std::make_shared<AudioBlock>();
        block->description = AudioStreamDescription::float32Stereo48k();
        std::vector<float> pcm(kAudioChunkFrames * 2);
        for (int64_t i = 0; i < kAudioChunkFrames; ++i) {
            // Time runs on from chunk to chunk: the second starts at 480 / 48000 = 0.01 s, which
            // keeps the tone free of jumps at the joints.
            const double t = static_cast<double>(audioFrames_ + i) / 48000.0;
            const auto v = static_cast<float>(0.25 * std::sin(2 * std::numbers::pi * kToneHz * t));
            pcm[2 * i] = v;
            pcm[2 * i + 1] = v;
        }
        audioFrames_ += kAudioChunkFrames;
        block->bytes.resize(pcm.size() * sizeof(float));
        std::memcpy(block->bytes.data(), pcm.data(), block->bytes.size());
        // The chunk's first sample was captured one chunk ago.
        const MediaTime pts = hostTimeNow() - MediaTime::make(kAudioChunkFrames, 48000);
        auto sample = SampleBuffer::makeAudio(std::move(block),
                                              SampleTiming{MediaTime::make(kAudioChunkFrames, 48000), pts, MediaTime::invalid()});
        ++service_.audioChunks_;
        for (const auto& output : outputs_) {
            if (output.type == StreamOutputType::audio)
                hand(output, sample, false);
        }
    }

    void hand(const Output& output, const SampleBuffer::Ptr& sample, bool video)
    {
        {
            std::lock_guard lock(drainMutex_);
            // Raised before posting, since the block may run and lower it before async() returns.
            ++pending_;
        }
        if (video)
            ++videoInFlight_;
        // The block shares ownership of the output but only points at the stream, which halt()
        // keeps alive by waiting. The frame leaves the in-flight count once the output returns, so
        // a slow output causes skipped frames.
        output.queue->async([this, target = output.output, type = output.type, sample, video] {
            target->stream(*this, sample, type);
            if (video)
                --videoInFlight_;
            std::lock_guard lock(drainMutex_);
            --pending_;
            drained_.notify_all();  // under the lock: halt() may destroy the stream right after
        });
    }

    ScriptedCaptureService& service_;
    StreamConfiguration configuration_;
    StreamDelegate* delegate_;
    std::vector<Output> outputs_;
    std::optional<std::string> failEarly_;
    int64_t audioFrames_ = 0;
    int64_t skipped_ = 0;  // frames not taken since the last one delivered

    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::optional<std::string> failure_;
    bool earlyReported_ = false;

    std::atomic<int> videoInFlight_{0};
    std::mutex drainMutex_;
    std::condition_variable drained_;
    int pending_ = 0;

    std::jthread thread_;  // last: stopped before anything it uses goes
};

ScriptedCaptureService::~ScriptedCaptureService() = default;

bool ScriptedCaptureService::failLiveStream(const std::string& description)
{
    // Held over both the check and the request, so live_ cannot be cleared in between.
    std::lock_guard lock(mutex_);
    if (!live_)
        return false;
    live_->requestFailure(description);
    return true;
}

bool ScriptedCaptureService::streamRunning() const
{
    std::lock_guard lock(mutex_);
    return live_ != nullptr;
}

void ScriptedCaptureService::setLive(ScriptedStream* stream, ScriptedStream* leaving)
{
    std::lock_guard lock(mutex_);
    // A stream that is leaving clears only its own entry: when a newer one has started by then,
    // that one stays live.
    if (stream)
        live_ = stream;
    else if (live_ == leaving)
        live_ = nullptr;
}

ScriptedCaptureService::Colour ScriptedCaptureService::colourOfFrame(int64_t index)
{
    // Kept inside video range and far apart from one frame to the next, so that lossy
    // coding still tells neighbours apart.
    const auto channel = [&](int64_t step) { return static_cast<int>(48 + (index * step) % 160); };
    // Each channel stays within 48 to 207. Frame 1 gives blue 101, green 145, red 79; frame 4
    // wraps in blue, 212 % 160 + 48 = 100. The colours repeat after 160 frames, so a colour tells
    // the index only modulo 160.
    return Colour{channel(53), channel(97), channel(31)};
}

std::vector<ScriptedCaptureService::Delivered> ScriptedCaptureService::deliveredFrames() const
{
    std::lock_guard lock(mutex_);
    return frames_;
}

void ScriptedCaptureService::recordFrame(const MediaTime& pts, int64_t index)
{
    std::lock_guard lock(mutex_);
    frames_.push_back(Delivered{pts, index});
}

void ScriptedCaptureService::resetDeliveries()
{
    std::lock_guard lock(mutex_);
    frames_.clear();
    audioChunks_ = 0;
    framesSkipped_ = 0;
}

std::shared_ptr<const Display> ScriptedCaptureService::display(uint32_t id, int width, int height)
{
    auto d = std::make_shared<Display>();
    d->displayID = id;
    d->width = width;
    d->height = height;
    d->frame = Rect{0, 0, static_cast<double>(width), static_cast<double>(height)};
    return d;
}

std::shared_ptr<const Window> ScriptedCaptureService::window(uint32_t id, const std::string& applicationName,
                                                             const std::string& title, double width, double height,
                                                             const std::string& bundleIdentifier, int layer)
{
    auto w = std::make_shared<Window>();
    w->windowID = id;
    w->title = title;
    w->frame = Rect{10, 10, width, height};
    w->windowLayer = layer;
    w->owningApplication = RunningApplication{applicationName, bundleIdentifier, 1000 + id};
    return w;
}

QCoro::Task<> ScriptedCaptureService::confirmSource(SourceRequest request)
{
    if (!asksInDialog)
        co_return;
    // Logged before the wait, so a test can see the request while the answer is still pending.
    // dialogError is read after it and may be set meanwhile.
    dialogRequests.push_back(request);
    co_await QCoro::sleepFor(answerDelay);
    if (dialogError)
        throw PlatformError(*dialogError, errorCause);
}

QCoro::Task<ShareableContent> ScriptedCaptureService::shareableContent(bool excludingDesktopWindows,
                                                                      bool onScreenWindowsOnly)
{
    ++contentRequests;
    lastExcludingDesktopWindows = excludingDesktopWindows;
    lastOnScreenWindowsOnly = onScreenWindowsOnly;
    co_await QCoro::sleepFor(answerDelay);
    // The answer describes the desktop as it is when the answer comes.
    if (contentError)
        throw PlatformError(*contentError, errorCause);
    // A copy made here: QCoro 0.8 moves from an lvalue handed to co_return.
    ShareableContent answer = content;
    co_return answer;
}

std::unique_ptr<Stream> ScriptedCaptureService::makeStream(const ContentFilter& filter,
                                                           const StreamConfiguration& configuration,
                                                           StreamDelegate* delegate)
{
    ++streamsMade;
    lastFilter = filter;
    lastConfiguration = configuration;
    lastDelegate = delegate;
    lastOutputTypes.clear();
    // Frames and counters restart here, so they describe the newest stream; an older one still
    // running would add to the same log.
    resetDeliveries();
    return std::make_unique<ScriptedStream>(*this, configuration, delegate);
}

}  // namespace tarvo::test
