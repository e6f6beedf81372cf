/*
 * Fans samples out to the registered outputs, each called on the queue it was added with.
 */
#include "platform/StreamOutputs.h"

#include "platform/Error.h"

namespace tarvo {

void StreamOutputs::add(std::shared_ptr<StreamOutput> output, StreamOutputType type, SerialQueue& queue,
                        bool capturesAudio)
{
    if (!output)
        throw PlatformError("无法添加录制输出");
    if (type == StreamOutputType::audio && !capturesAudio)
        throw PlatformError("未开启系统声音时不能添加声音输出");
    // Only the queue's address is kept, so the queue must outlive its use here.
    outputs_.push_back(Output{std::move(output), type, &queue});
}

void StreamOutputs::deliver(Stream& stream, const SampleBuffer::Ptr& sample, StreamOutputType type) const
{
    // The block shares ownership of output and sample, but holds the stream by bare reference.
    for (const auto& o : outputs_)
        if (o.type == type)
            o.queue->async([output = o.output, sample, type, &stream] { output->stream(stream, sample, type); });
}

void StreamOutputs::drain() const
{
    // Blocks run in order, so an empty one finishes after those queued before it.
    for (const auto& output : outputs_)
        output.queue->sync([] {});
}

}  // namespace tarvo
