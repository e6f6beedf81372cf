#include "platform/ffmpeg/EncodingInput.h"

#include "platform/ffmpeg/FFmpegError.h"

namespace tarvo::ffmpeg {

EncodingInput::EncodingInput(MediaType type, CodecContextPtr encoder, std::size_t capacity)
    : encoder_(std::move(encoder)), type_(type), capacity_(capacity), packet_(allocPacket())
{
}

EncodingInput::~EncodingInput() { discard(); }

bool EncodingInput::isReadyForMoreMediaData() const
{
    if (!core_ || !core_->isWriting())
        return false;
    std::lock_guard lock(mutex_);
    return !finished_ && queue_.size() < capacity_;
}

bool EncodingInput::append(const SampleBuffer::Ptr& sample)
{
    if (!sample || !core_ || !core_->isWriting())
        return false;
    {
        std::lock_guard lock(mutex_);
        if (finished_ || stopping_)
            return false;
        queue_.push_back(sample);
    }
    wake_.notify_one();
    return true;
}

void EncodingInput::markAsFinished()
{
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    wake_.notify_one();
}

void EncodingInput::attach(std::shared_ptr<WriterCore> core, int stream)
{
    core_ = std::move(core);
    stream_ = stream;
}

void EncodingInput::startEncoding()
{
    thread_ = std::thread([this] { run(); });
}

void EncodingInput::waitUntilFinished()
{
    markAsFinished();
    if (thread_.joinable())
        thread_.join();
}

void EncodingInput::discard()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        finished_ = true;
        queue_.clear();
    }
    wake_.notify_one();
    if (thread_.joinable())
        thread_.join();
}

void EncodingInput::run()
{
    for (;;) {
        SampleBuffer::Ptr sample;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || finished_ || !queue_.empty(); });
            if (stopping_)
                return;
            if (queue_.empty())
                break;  // finished and drained
            sample = std::move(queue_.front());
            queue_.pop_front();
        }
        if (!core_->isWriting())
            continue;  // failed or cancelled: what is still queued is dropped
        try {
            encode(*sample);
        } catch (...) {
            core_->fail(std::current_exception());
        }
    }
    if (!core_->isWriting())
        return;
    try {
        flush();
    } catch (...) {
        core_->fail(std::current_exception());
    }
}

void EncodingInput::sendToEncoder(const AVFrame* frame)
{
    avCheck(avcodec_send_frame(encoder_.get(), frame), "编码");
    for (;;) {
        const int received = avcodec_receive_packet(encoder_.get(), packet_.get());
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF)
            return;
        avCheck(received, "编码");
        PacketPtr out = allocPacket();
        av_packet_move_ref(out.get(), packet_.get());
        core_->muxer.write(stream_, std::move(out), encoder_->time_base);
    }
}

}  // namespace tarvo::ffmpeg
