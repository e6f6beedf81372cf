#pragma once

#include "platform/ffmpeg/EncodingInput.h"

#include <vector>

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
    AVFrame& writablePicture();
    void convert(const PixelBuffer& image, AVFrame& picture);

    // Pictures in the encoder's format: one per encoder thread that may hold one, and a spare.
    static constexpr std::size_t kMaxPictures = 6;

    uint32_t codecTag_ = 0;
    SwsPtr converter_;
    std::vector<FramePtr> pictures_;
    std::size_t next_ = 0;
    int64_t lastTicks_ = -1;
};

}  // namespace tarvo::ffmpeg
