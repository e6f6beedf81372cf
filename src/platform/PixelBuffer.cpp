#include "platform/PixelBuffer.h"

#include <cstdlib>
#include <new>
#include <stdexcept>

namespace tarvo {

namespace {
// Rows aligned for the widest SIMD loads of the colour converters.
constexpr std::size_t kRowAlignmentBytes = 64;
}

void PixelBuffer::AlignedFree::operator()(uint8_t* p) const noexcept { std::free(p); }

PixelBuffer::PixelBuffer(int width, int height)
    : width_(width), height_(height)
{
    if (width <= 0 || height <= 0)
        throw std::invalid_argument("PixelBuffer: size must be positive");
    const std::size_t row = static_cast<std::size_t>(width) * 4;
    bytesPerRow_ = (row + kRowAlignmentBytes - 1) / kRowAlignmentBytes * kRowAlignmentBytes;
    void* memory = std::aligned_alloc(kRowAlignmentBytes, bytesPerRow_ * static_cast<std::size_t>(height));
    if (!memory)
        throw std::bad_alloc();
    data_.reset(static_cast<uint8_t*>(memory));
}

}  // namespace tarvo
