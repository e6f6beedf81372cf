#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tarvo {

// One picture in 32-bit BGRA (bytes blue, green, red, alpha), rows `bytesPerRow` apart. Owns
// its memory; shared between the capture and the writer by reference, never copied.
class PixelBuffer {
public:
    // Throws std::bad_alloc when the memory cannot be had; sizes must be positive.
    PixelBuffer(int width, int height);

    int width() const { return width_; }
    int height() const { return height_; }
    std::size_t bytesPerRow() const { return bytesPerRow_; }
    uint8_t* baseAddress() { return data_.get(); }
    const uint8_t* baseAddress() const { return data_.get(); }
    uint8_t* row(int y) { return data_.get() + bytesPerRow_ * static_cast<std::size_t>(y); }
    const uint8_t* row(int y) const { return data_.get() + bytesPerRow_ * static_cast<std::size_t>(y); }
    std::size_t byteCount() const { return bytesPerRow_ * static_cast<std::size_t>(height_); }

private:
    struct AlignedFree {
        void operator()(uint8_t* p) const noexcept;
    };

    int width_;
    int height_;
    std::size_t bytesPerRow_;
    std::unique_ptr<uint8_t, AlignedFree> data_;
};

}  // namespace tarvo
