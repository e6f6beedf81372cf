#pragma once

#include "platform/PictureChanges.h"
#include "platform/ffmpeg/EncodingInput.h"

#include <optional>
#include <vector>

namespace tarvo::ffmpeg {

// The video track: BGRA pictures converted to the encoder's YUV format (BT.709, limited
// range) as they arrive, then encoded. A picture that says which of its rectangles changed
// since the one converted last has only those rows converted; the other rows are copied from
// the last converted picture, which is kept (and only read) for that.
//
// At a constant frame rate each picture takes the frame slot nearest its capture time; of two
// pictures on one slot the later wins, and a slot no picture reached repeats the previous
// picture's packet, up to the session end. Every picture then lasts exactly one slot.
class VideoInput final : public EncodingInput {
public:
    VideoInput(const VideoSettings& settings, bool globalHeader);
    // With an encoder already opened for `settings`.
    VideoInput(const VideoSettings& settings, CodecContextPtr encoder);
    uint32_t codecTag() const override { return codecTag_; }
    int samplesHeldBack() const override;

private:
    void prepare(const SampleBuffer& sample) override;
    void flush() override;
    void deliver(PacketPtr packet) override;
    void endOfPackets() override;
    // At a constant rate: the last frame slot before the session end, once it is known.
    std::optional<int64_t> lastSlot() const;
    void submitHeldPicture();
    // Writes the last packet again for every slot before `slot` that has none.
    void repeatLastPacketUntil(int64_t slot);
    FramePtr makePicture() const;
    void makeReadyPictures(std::size_t count);
    AVFrame& writablePicture();
    void convert(const PixelBuffer& image, AVFrame& picture);
    void convertRows(const PixelBuffer& image, AVFrame& picture, const std::vector<RowSpan>& rows);
    void copyRows(AVFrame& picture, const AVFrame& from, int begin, int end) const;

    const std::size_t maxPictures_;
    uint32_t codecTag_ = 0;
    SwsPtr converter_;
    // Pictures in the encoder's format, reused once nothing holds them any more.
    std::vector<FramePtr> pictures_;
    std::size_t next_ = 0;
    // The picture converted last, and the serial of the image it came from (0: none known).
    FramePtr lastPicture_;
    uint64_t lastSerial_ = 0;
    // Rows are converted in multiples of this: the chroma's vertical subsampling, and what
    // the converter asks for.
    int rowAlignment_ = 1;
    int64_t lastTicks_ = -1;  // of the last picture submitted

    const bool constantRate_;
    // Preparing thread: the newest picture at a constant rate, held until a later slot is
    // taken, so that a later picture on the same slot can replace it.
    FramePtr heldPicture_;
    // Encoding thread: the last packet written, for repeating.
    PacketPtr lastPacket_;
};

}  // namespace tarvo::ffmpeg
