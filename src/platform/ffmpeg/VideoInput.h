#pragma once

#include "platform/ffmpeg/EncodingInput.h"

namespace tarvo::ffmpeg {

// The video track: BGRA pictures converted to the encoder's YUV format (BT.709, limited
// range) on the track's thread, then encoded.
class VideoInput final : public EncodingInput {
public:
    VideoInput(const VideoSettings& settings, bool globalHeader);
    uint32_t codecTag() const override { return codecTag_; }

private:
    void encode(const SampleBuffer& sample) override;
    void flush() override;
    void convert(const PixelBuffer& image);

    uint32_t codecTag_ = 0;
    SwsPtr converter_;
    FramePtr frame_;
    int64_t lastTicks_ = -1;
};

}  // namespace tarvo::ffmpeg
