#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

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

private:
    int width_;
    int height_;
    std::size_t bytesPerRow_;
    uint8_t* data_;
    std::shared_ptr<void> owner_;
};

}  // namespace tarvo
