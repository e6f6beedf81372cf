#pragma once

#include "platform/CaptureService.h"

#include <memory>
#include <vector>

namespace tarvo {

// The outputs registered on a stream and the queues they run on: how every capture backend
// hands its samples over.
class StreamOutputs {
public:
    // Throws when the output cannot be added (none given, or sound the stream does not record).
    void add(std::shared_ptr<StreamOutput> output, StreamOutputType type, SerialQueue& queue, bool capturesAudio);
    // Queues `sample` for every output of `type`; `stream` must outlive what is queued (see drain()).
    void deliver(Stream& stream, const SampleBuffer::Ptr& sample, StreamOutputType type) const;
    // Waits until every sample handed to the queues has run: they name the stream.
    void drain() const;

private:
    struct Output {
        std::shared_ptr<StreamOutput> output;
        StreamOutputType type;
        SerialQueue* queue;
    };
    std::vector<Output> outputs_;
};

}  // namespace tarvo
