#pragma once

#include "platform/CaptureService.h"
#include "platform/MediaTime.h"
#include "platform/PixelBuffer.h"
#include "platform/SampleBuffer.h"
#include "support/Printing.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace tarvo::test {

// A BGRA picture of one colour.
std::shared_ptr<PixelBuffer> solidPicture(int width, int height, uint8_t blue, uint8_t green, uint8_t red);

// A screen sample as the capture service delivers it: the picture plus an attachment list whose
// first dictionary carries the frame status (no list at all when `status` is empty).
SampleBuffer::Ptr screenSample(const MediaTime& pts, std::shared_ptr<const PixelBuffer> picture,
                               std::optional<FrameStatus> status = FrameStatus::complete);

// `frameCount` frames of 48 kHz interleaved stereo float PCM: a 440 Hz tone, or silence.
SampleBuffer::Ptr audioSample(const MediaTime& pts, int64_t frameCount, bool silent = false);

// A stream that does nothing; the writer's callback only needs one to be named.
class NullStream : public Stream {
public:
    void addStreamOutput(std::shared_ptr<StreamOutput>, StreamOutputType, SerialQueue&) override {}
    QCoro::Task<> startCapture() override;
    QCoro::Task<> stopCapture() override;
};

}  // namespace tarvo::test
