#include "platform/ffmpeg/EncodingInput.h"

#include "platform/MediaTime.h"
#include "platform/ffmpeg/FFmpegError.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tarvo::ffmpeg {

namespace {

// The longest a new sample may wait for the encoder behind those already queued, at the
// encoder's recent pace. It bounds the stop (what is queued is encoded before the file is
// closed) and what a crash loses besides the fragment being written. A video track turns
// pictures away at its door while the queue would take longer than this: when the encoder is
// slower than the capture, one picture is taken each time it gets through one, so the file
// keeps every 2nd, 3rd, … picture evenly instead of losing one long stretch.
constexpr std::chrono::milliseconds kLongestWait{500};
// A moment of starvation (a slow start, a frame the scheduler held back) may stall the encoder
// for longer than that. A picture is still taken this long after the last one while what waits
// would go through in the longest wait at the usual pace, so the stall leaves no long gap.
constexpr std::chrono::milliseconds kLongestGap{400};
// Behind an encoder slower than the capture, what waits was taken at a pace the encoder did not
// keep (a slow start, a sudden slowdown): pictures a frame apart, each then taking the encoder
// far longer, and nothing new taken until they are through. So before a picture goes on to be
// converted or encoded, those that follow the last one sent on more closely than the encoder's
// usual time per frame are let go while a later one waits: the kept pictures stay about that far
// apart, and the queue catches up with the capture instead of leaving a gap behind it. Times are
// the pictures' capture times on the host clock.

// A picture on its way from a live capture is younger than this (what a stall can hold back).
constexpr double kLiveAge = 10.0;

// At least this many may wait in the backlog whatever the pace, so a single slow frame (a key
// frame) does not drop the next.
constexpr std::size_t kLeastBacklogFrames = 2;
// Weight of the newest frame in the smoothed time per frame: about the last eight count.
constexpr int kPaceSmoothing = 8;

}  // namespace

EncodingInput::EncodingInput(MediaType type, CodecContextPtr encoder, std::size_t samples, std::size_t frames,
                             Thinning thinning)
    : encoder_(std::move(encoder)), type_(type), sampleCapacity_(samples), frameCapacity_(frames),
      thinning_(thinning), packet_(allocPacket())
{
}

EncodingInput::~EncodingInput() { discard(); }

bool EncodingInput::isReadyForMoreMediaData() const
{
    if (!core_ || !core_->isWriting())
        return false;
    std::lock_guard lock(mutex_);
    return !finished_ && samples_.size() < sampleCapacity_ && keepsUpLocked();
}

bool EncodingInput::keepsUpLocked() const
{
    if (thinning_ == Thinning::never)
        return true;
    const std::size_t waiting = samples_.size() + frames_.size();
    // A sample that waits for nothing but the frame being encoded is always taken: that is how
    // a slow encoder still gets one picture per frame it finishes.
    if (waiting == 0)
        return true;
    if (pace() * static_cast<int64_t>(waiting + 1) <= kLongestWait)
        return true;
    const bool overdue = std::chrono::steady_clock::now() - lastTakenAt_ >= kLongestGap;
    return overdue && encodeTime_ * static_cast<int64_t>(waiting) <= kLongestWait;
}

std::chrono::nanoseconds EncodingInput::pace() const
{
    // A slowdown counts at once, even while the frame that shows it is still being encoded:
    // the smoothed time would let a queue built at the old pace grow for several frames and
    // then take seconds to drain. A speed-up counts only gradually.
    const auto current = encodingSince_ ? std::chrono::steady_clock::now() - *encodingSince_
                                        : std::chrono::steady_clock::duration::zero();
    return std::max({encodeTime_, lastEncodeTime_, std::chrono::duration_cast<std::chrono::nanoseconds>(current)});
}

bool EncodingInput::append(const SampleBuffer::Ptr& sample)
{
    if (!sample || !core_ || !core_->isWriting())
        return false;
    {
        std::lock_guard lock(mutex_);
        if (finished_ || stopping_)
            return false;
        lastTakenAt_ = std::chrono::steady_clock::now();
        const MediaTime pts = sample->presentationTime();
        samples_.push_back(Waiting{sample, lastTakenAt_,
                                   pts.isNumeric() ? pts.seconds() : std::numeric_limits<double>::quiet_NaN()});
    }
    samplesWaiting_.notify_one();
    return true;
}

void EncodingInput::markAsFinished()
{
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    samplesWaiting_.notify_one();
}

void EncodingInput::attach(std::shared_ptr<WriterCore> core, int stream)
{
    core_ = std::move(core);
    stream_ = stream;
}

void EncodingInput::startEncoding()
{
    encoding_ = std::thread([this] { encodeAll(); });
    preparing_ = std::thread([this] {
        prepareAll();
        {
            std::lock_guard lock(mutex_);
            prepared_ = true;
        }
        framesWaiting_.notify_one();
    });
}

void EncodingInput::waitUntilFinished()
{
    markAsFinished();
    if (preparing_.joinable())
        preparing_.join();
    if (encoding_.joinable())
        encoding_.join();
}

void EncodingInput::discard()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        finished_ = true;
        samples_.clear();
        frames_.clear();
    }
    samplesWaiting_.notify_all();
    framesWaiting_.notify_all();
    frameRoom_.notify_all();
    if (preparing_.joinable())
        preparing_.join();
    if (encoding_.joinable())
        encoding_.join();
}

void EncodingInput::nudge()
{
    {
        std::lock_guard lock(mutex_);
        nudged_ = true;
    }
    samplesWaiting_.notify_one();
}

void EncodingInput::prepareAll()
{
    for (;;) {
        SampleBuffer::Ptr sample;
        bool nudged = false;
        {
            std::unique_lock lock(mutex_);
            samplesWaiting_.wait(lock, [&] { return stopping_ || finished_ || nudged_ || !samples_.empty(); });
            if (stopping_)
                return;
            nudged = std::exchange(nudged_, false);
            preparingSince_ = std::chrono::steady_clock::now();
            preparingAt_ = std::numeric_limits<double>::quiet_NaN();
            letGoOfCrowded(samples_, lastPreparedAt_);
            if (!samples_.empty()) {
                sample = std::move(samples_.front().sample);
                preparingSince_ = samples_.front().since;
                preparingAt_ = samples_.front().at;
                if (!std::isnan(preparingAt_))
                    lastPreparedAt_ = preparingAt_;
                samples_.pop_front();
            } else if (finished_) {
                break;  // finished and drained
            }
        }
        if (!core_->isWriting())
            continue;  // failed or cancelled: what is still queued is dropped
        try {
            if (sample)
                prepare(*sample);
            else if (nudged)
                catchUp();
        } catch (...) {
            core_->fail(std::current_exception());
        }
    }
    if (!core_->isWriting())
        return;
    preparingSince_ = std::chrono::steady_clock::now();
    try {
        flush();
    } catch (...) {
        core_->fail(std::current_exception());
    }
}

void EncodingInput::submit(FramePtr frame)
{
    {
        std::unique_lock lock(mutex_);
        frameRoom_.wait(lock, [&] { return stopping_ || frames_.size() < frameRoomLocked(); });
        if (stopping_)
            return;
        frames_.push_back(Prepared{std::move(frame), preparingSince_, preparingAt_});
    }
    framesWaiting_.notify_one();
}

void EncodingInput::encodeAll()
{
    for (;;) {
        FramePtr frame;
        std::chrono::steady_clock::time_point since;
        {
            std::unique_lock lock(mutex_);
            framesWaiting_.wait(lock, [&] { return stopping_ || prepared_ || !frames_.empty(); });
            if (stopping_)
                return;
            if (frames_.empty())
                break;  // everything prepared has been sent
            letGoOfCrowded(frames_, lastSentAt_);
            if (!std::isnan(frames_.front().at))
                lastSentAt_ = frames_.front().at;
            frame = std::move(frames_.front().frame);
            since = frames_.front().since;
            frames_.pop_front();
        }
        frameRoom_.notify_one();
        if (!core_->isWriting())
            continue;  // keeps taking frames, so the preparing thread never waits for room in vain
        {
            std::lock_guard lock(mutex_);
            encodingSince_ = std::chrono::steady_clock::now();
        }
        try {
            if (beforeEachFrame_)
                beforeEachFrame_();
            inEncoder_.emplace_back(frame->pts, since);
            sendToEncoder(frame.get());
        } catch (...) {
            core_->fail(std::current_exception());
        }
        std::lock_guard lock(mutex_);
        const auto took = std::chrono::steady_clock::now() - *encodingSince_;
        encodingSince_.reset();
        encodeTime_ = encodeTime_.count() == 0 ? took : encodeTime_ + (took - encodeTime_) / kPaceSmoothing;
        lastEncodeTime_ = took;
    }
    if (!core_->isWriting())
        return;
    try {
        sendToEncoder(nullptr);
        deliveringSince_ = std::chrono::steady_clock::now();
        endOfPackets();
    } catch (...) {
        core_->fail(std::current_exception());
    }
}

template <typename Queue>
void EncodingInput::letGoOfCrowded(Queue& waiting, double last)
{
    // What is queued when the recording finishes is encoded, as its counts already say.
    if (thinning_ == Thinning::never || finished_)
        return;
    // The usual pace, not a stall's: the pictures taken during a stall, apart by the longest
    // gap, are what keeps it from leaving one in the file.
    const double pace = std::chrono::duration<double>(encodeTime_).count();
    // Only a live capture's: samples that carry other times than the host clock's of moments
    // ago (a feed faster than real time, which waits for room) are all encoded.
    const double now = hostTimeNow().seconds();
    const auto live = [&](double at) { return at <= now && now - at < kLiveAge; };
    while (waiting.size() >= 2 && waiting[1].at - last <= pace && live(waiting[0].at) && live(waiting[1].at)) {
        waiting.pop_front();
        ++letGo_;
    }
}

int64_t EncodingInput::samplesLetGo() const
{
    std::lock_guard lock(mutex_);
    return letGo_;
}

std::size_t EncodingInput::frameRoomLocked() const
{
    if (pace().count() <= 0)
        return frameCapacity_;
    const auto withinTime = static_cast<std::size_t>(std::chrono::nanoseconds(kLongestWait) / pace());
    return std::clamp(withinTime, std::min(kLeastBacklogFrames, frameCapacity_), frameCapacity_);
}

int EncodingInput::samplesHeldBack() const
{
    // The muxer holds each packet until the next one arrives.
    return mostHeldByEncoder_.load() + 1;
}

void EncodingInput::sendToEncoder(const AVFrame* frame)
{
    avCheck(avcodec_send_frame(encoder_.get(), frame), "编码");
    if (frame)
        ++framesSent_;
    for (;;) {
        const int received = avcodec_receive_packet(encoder_.get(), packet_.get());
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) {
            if (frame && framesSent_ - packetsReceived_ > mostHeldByEncoder_.load())
                mostHeldByEncoder_.store(int(framesSent_ - packetsReceived_));
            return;
        }
        avCheck(received, "编码");
        ++packetsReceived_;
        PacketPtr out = allocPacket();
        av_packet_move_ref(out.get(), packet_.get());
        deliveringSince_ = cameInAt(*out);
        deliver(std::move(out));
    }
}

std::chrono::steady_clock::time_point EncodingInput::cameInAt(const AVPacket& packet)
{
    // Packets leave in the order their frames went in; a packet may start a little before its
    // frame (an audio encoder's priming), and then counts from the oldest frame still inside.
    std::optional<std::chrono::steady_clock::time_point> since;
    while (!inEncoder_.empty() && inEncoder_.front().first <= packet.pts) {
        since = since ? std::min(*since, inEncoder_.front().second) : inEncoder_.front().second;
        inEncoder_.pop_front();
    }
    if (!since && !inEncoder_.empty())
        since = inEncoder_.front().second;
    return since.value_or(std::chrono::steady_clock::now());
}

void EncodingInput::deliver(PacketPtr packet) { writeToFile(std::move(packet)); }

void EncodingInput::writeToFile(PacketPtr packet)
{
    core_->muxer.write(stream_, std::move(packet), encoder_->time_base, deliveringSince_);
}

}  // namespace tarvo::ffmpeg
