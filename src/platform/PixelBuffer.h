#pragma once

#include "platform/PictureChanges.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tarvo {

// One picture in 32-bit BGRA (bytes blue, green, red, alpha), rows `bytesPerRow` apart. Keeps
// its memory alive; shared between the capture and the writer by reference, never copied.
class PixelBuffer {
public:
    // Allocates the picture. Throws std::bad_alloc when the memory cannot be had; sizes must
    // be positive.
    PixelBuffer(int width, int height);
    // A picture in memory someone else made (a segment the X server grabs into); `owner`
    // keeps that memory alive for as long as this buffer lives. `bytesPerRow` is at least
    // `width` × 4 and the memory holds `height` rows.
    PixelBuffer(int width, int height, std::size_t bytesPerRow, uint8_t* memory, std::shared_ptr<void> owner);

    int width() const { return width_; }
    int height() const { return height_; }
    std::size_t bytesPerRow() const { return bytesPerRow_; }
    uint8_t* baseAddress() { return data_; }
    const uint8_t* baseAddress() const { return data_; }
    uint8_t* row(int y) { return data_ + bytesPerRow_ * static_cast<std::size_t>(y); }
    const uint8_t* row(int y) const { return data_ + bytesPerRow_ * static_cast<std::size_t>(y); }
    std::size_t byteCount() const { return bytesPerRow_ * static_cast<std::size_t>(height_); }

    // Rows of allocated pictures start on this boundary, for the widest SIMD loads of the
    // colour converters.
    static constexpr std::size_t kRowAlignmentBytes = 64;
    static std::size_t alignedBytesPerRow(int width);

    // What changed from the picture before, so that a consumer that kept its own copy of that
    // one need not look at the rest. Each picture a source delivers gets a new serial, unique
    // in the process; a source that knows where the screen changed since its picture
    // `previous` names those rectangles. Without that (the default, and any serial of 0) the
    // whole picture counts as changed. Set by the one who writes the pixels, before the
    // buffer is shared.
    void setChanges(uint64_t serial, uint64_t previous, std::vector<PixelRect> rects);
    uint64_t serial() const { return serial_; }
    // The picture the rectangles are changes against; 0 when they are unknown.
    uint64_t changesAfter() const { return changesAfter_; }
    const std::vector<PixelRect>& changedRects() const { return changedRects_; }
    static uint64_t newSerial();

private:
    int width_;
    int height_;
    std::size_t bytesPerRow_;
    uint8_t* data_;
    std::shared_ptr<void> owner_;
    uint64_t serial_ = 0;
    uint64_t changesAfter_ = 0;
    std::vector<PixelRect> changedRects_;
};

}  // namespace tarvo
