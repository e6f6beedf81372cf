#pragma once

#include "platform/AssetWriter.h"
#include "platform/ffmpeg/FFmpegHandles.h"
#include "platform/ffmpeg/WriterCore.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace tarvo::ffmpeg {

// A track fed in real time. Samples wait in a bounded queue; the track's own thread converts
// and encodes them and hands the packets to the muxer. The caller's thread only queues, so a
// slow encoder shows up as a full queue (and counted drops upstream), never as a stalled
// capture.
class EncodingInput : public AssetWriterInput {
public:
    ~EncodingInput() override;

    MediaType mediaType() const override { return type_; }
    // Every track here is fed in real time: the bounded queue is the only mode there is.
    void setExpectsMediaDataInRealTime(bool) override {}
    bool isReadyForMoreMediaData() const override;
    bool append(const SampleBuffer::Ptr& sample) override;
    void markAsFinished() override;

    const AVCodecContext& encoder() const { return *encoder_; }
    virtual uint32_t codecTag() const { return 0; }

    // Called by the writer: joins the file, starts the thread, waits for the drained end, or
    // drops what is queued and stops.
    void attach(std::shared_ptr<WriterCore> core, int stream);
    void startEncoding();
    void waitUntilFinished();
    void discard();

protected:
    EncodingInput(MediaType type, CodecContextPtr encoder, std::size_t capacity);

    // On the track's thread. Throw on failure; the writer then fails with that error.
    virtual void encode(const SampleBuffer& sample) = 0;
    // Everything is queued: encode what is left before the session end.
    virtual void flush() = 0;

    // Sends a frame (null to drain) and writes every packet the encoder gives back.
    void sendToEncoder(const AVFrame* frame);

    WriterCore& core() { return *core_; }
    CodecContextPtr encoder_;

private:
    void run();

    const MediaType type_;
    const std::size_t capacity_;
    std::shared_ptr<WriterCore> core_;
    int stream_ = -1;
    PacketPtr packet_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<SampleBuffer::Ptr> queue_;
    bool finished_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace tarvo::ffmpeg
