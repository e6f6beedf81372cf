#pragma once

#include "platform/ffmpeg/EncodingInput.h"

#include <vector>

namespace tarvo::ffmpeg {

// The video track: BGRA pictures converted to the encoder's YUV format (BT.709, limited
// range) as they arrive, then encoded.
class VideoInput final : public EncodingInput {
public:
    VideoInput(const VideoSettings& settings, bool globalHeader);
    uint32_t codecTag() const override { return codecTag_; }

private:
    void prepare(const SampleBuffer& sample) override;
    FramePtr makePicture() const;
    void makeReadyPictures(std::size_t count);
    AVFrame& writablePicture();
    void convert(const PixelBuffer& image, AVFrame& picture);

    const std::size_t maxPictures_;
    uint32_t codecTag_ = 0;
    SwsPtr converter_;
    // Pictures in the encoder's format, reused once nothing holds them any more.
    std::vector<FramePtr> pictures_;
    std::size_t next_ = 0;
    int64_t lastTicks_ = -1;
};

}  // namespace tarvo::ffmpeg
