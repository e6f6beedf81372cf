#pragma once

#include "platform/AssetWriter.h"
#include "platform/ffmpeg/FFmpegHandles.h"
#include "platform/ffmpeg/WriterCore.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace tarvo::ffmpeg {

// A track fed in real time, in two stages with a thread each. Samples wait in a bounded queue
// until the preparing thread turns them into encoder frames (colour conversion, resampling);
// those wait in a bounded backlog until the encoding thread hands them to the encoder and the
// packets to the muxer. The caller's thread only queues, so a slow encoder shows up as a full
// queue (and counted drops upstream), never as a stalled capture; and an encoder's slow
// moments (start-up, key frames) are absorbed by prepared frames instead of the capture's.
class EncodingInput : public AssetWriterInput {
public:
    ~EncodingInput() override;

    MediaType mediaType() const override { return type_; }
    // Every track here is fed in real time: the bounded queue is the only mode there is.
    void setExpectsMediaDataInRealTime(bool) override {}
    void setTitle(const std::string& title) override { title_ = title; }
    const std::string& title() const { return title_; }
    bool isReadyForMoreMediaData() const override;
    bool append(const SampleBuffer::Ptr& sample) override;
    void markAsFinished() override;
    int samplesHeldBack() const override;
    int64_t samplesLetGo() const override;

    const AVCodecContext& encoder() const { return *encoder_; }
    virtual uint32_t codecTag() const { return 0; }

    // Called by the writer: joins the file, starts the threads, waits for the drained end, or
    // drops what is queued and stops.
    void attach(std::shared_ptr<WriterCore> core, int stream);
    void startEncoding();
    void waitUntilFinished();
    void discard();
    // The recording moved on elsewhere (another track): the preparing thread runs catchUp().
    void nudge();
    // A test's stand-in for a starved machine: runs on the encoding thread before each frame
    // goes to the encoder, and its time counts as the encoder's. Set before startEncoding().
    void setBeforeEachFrame(std::function<void()> hook) { beforeEachFrame_ = std::move(hook); }

protected:
    // Whether samples are turned away while the encoder is behind (pictures), or taken as long
    // as the queue has room (sound, where a gap is heard).
    enum class Thinning { whenBehind, never };

    // `samples` bounds the queue of appended samples, `frames` the backlog of prepared frames.
    EncodingInput(MediaType type, CodecContextPtr encoder, std::size_t samples, std::size_t frames,
                  Thinning thinning);

    // On the preparing thread: turns a sample into frames for the encoder and submits them.
    // Throw on failure; the writer then fails with that error.
    virtual void prepare(const SampleBuffer& sample) = 0;
    // Everything is queued: submit what is still held back before the session end.
    virtual void flush() {}
    // After a nudge, with no sample waiting: submit what may go now.
    virtual void catchUp() {}

    // On the encoding thread: each packet the encoder gives back, in order. Writes it to the
    // file; a track may add packets of its own around it.
    virtual void deliver(PacketPtr packet);
    // On the encoding thread, once the encoder is drained: the track's own last packets.
    virtual void endOfPackets() {}

    // Hands a frame to the encoding thread; waits while the backlog is full.
    void submit(FramePtr frame);
    void writeToFile(PacketPtr packet);

    WriterCore& core() { return *core_; }
    const WriterCore& core() const { return *core_; }
    CodecContextPtr encoder_;

private:
    std::string title_;
    void prepareAll();
    void encodeAll();
    // Sends a frame (null to drain) and writes every packet the encoder gives back.
    void sendToEncoder(const AVFrame* frame);
    // When the media in `packet` came in at the door (now for what the track made itself).
    std::chrono::steady_clock::time_point cameInAt(const AVPacket& packet);
    // How many prepared frames may wait: as many as the encoder gets through in a bounded
    // time at its recent pace, within the capacity. Under the lock.
    std::size_t frameRoomLocked() const;
    // Whether a new sample would reach the encoder soon enough at its recent pace. Under the lock.
    bool keepsUpLocked() const;
    // The encoder's recent time per frame; 0 before the first. Under the lock.
    std::chrono::nanoseconds pace() const;
    // Lets go of the front of `waiting` while the one behind it is no further than the
    // encoder's usual time per frame from `last`, the capture time of the one that went on before.
    // Under the lock.
    template <typename Queue>
    void letGoOfCrowded(Queue& waiting, double last);

    const MediaType type_;
    const std::size_t sampleCapacity_;
    const std::size_t frameCapacity_;
    const Thinning thinning_;
    std::shared_ptr<WriterCore> core_;
    int stream_ = -1;
    PacketPtr packet_;

    mutable std::mutex mutex_;
    std::condition_variable samplesWaiting_;
    std::condition_variable framesWaiting_;
    std::condition_variable frameRoom_;
    // Each sample and frame with the time it came in at the door: how long a packet has been on
    // its way decides when its fragment must reach the disk.
    // `at`: its capture time in seconds (NaN when it has none), by which crowded ones are let go.
    struct Waiting {
        SampleBuffer::Ptr sample;
        std::chrono::steady_clock::time_point since;
        double at;
    };
    struct Prepared {
        FramePtr frame;
        std::chrono::steady_clock::time_point since;
        double at;
    };
    std::deque<Waiting> samples_;
    std::deque<Prepared> frames_;
    std::chrono::nanoseconds encodeTime_{0};  // recent time per frame, smoothed; 0: none yet
    std::chrono::nanoseconds lastEncodeTime_{0};
    std::optional<std::chrono::steady_clock::time_point> encodingSince_;  // the frame in the encoder
    std::chrono::steady_clock::time_point lastTakenAt_;                    // the newest sample appended
    // Media times of the last sample prepared and the last frame sent to the encoder; samples
    // and frames let go of unencoded, behind a slow encoder.
    double lastPreparedAt_ = std::numeric_limits<double>::quiet_NaN();
    double lastSentAt_ = std::numeric_limits<double>::quiet_NaN();
    int64_t letGo_ = 0;
    // Encoding thread: frames sent and packets received; the most the encoder held at once.
    int64_t framesSent_ = 0;
    int64_t packetsReceived_ = 0;
    // Encoding thread: when each frame in the encoder came in, by its time; and that of the
    // packet being delivered.
    std::deque<std::pair<int64_t, std::chrono::steady_clock::time_point>> inEncoder_;
    std::chrono::steady_clock::time_point deliveringSince_;
    // Preparing thread: when the sample being prepared came in.
    std::chrono::steady_clock::time_point preparingSince_;
    double preparingAt_ = std::numeric_limits<double>::quiet_NaN();  // and its media time
    std::atomic<int> mostHeldByEncoder_{0};
    bool finished_ = false;  // no more samples will be appended
    bool prepared_ = false;  // no more frames will be submitted
    bool stopping_ = false;
    bool nudged_ = false;
    std::function<void()> beforeEachFrame_;
    std::thread preparing_;
    std::thread encoding_;
};

}  // namespace tarvo::ffmpeg
