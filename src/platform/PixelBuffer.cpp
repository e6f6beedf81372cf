/*
 * Gives a picture its pixel memory, either a fresh aligned block freed with its last owner or
 * memory that someone else made and `owner` keeps alive, and records what changed in it. Both
 * constructors throw on sizes below one.
 */
#include "platform/PixelBuffer.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>

namespace tarvo {

std::size_t PixelBuffer::alignedBytesPerRow(int width)
{
    const std::size_t row = static_cast<std::size_t>(width) * 4;
    // Rounds up to the next multiple of 64: a width of 1366 needs 5464 bytes and gets 5504, while
    // 1920 needs 7680 and keeps it.
    return (row + kRowAlignmentBytes - 1) / kRowAlignmentBytes * kRowAlignmentBytes;
}

PixelBuffer::PixelBuffer(int width, int height)
    : width_(width), height_(height), bytesPerRow_(0), data_(nullptr)
{
    if (width <= 0 || height <= 0)
        throw std::invalid_argument("PixelBuffer: size must be positive");
    bytesPerRow_ = alignedBytesPerRow(width);
    // aligned_alloc expects a size that is a multiple of the alignment; the rounded row length
    // ensures that for every height.
    void* memory = std::aligned_alloc(kRowAlignmentBytes, bytesPerRow_ * static_cast<std::size_t>(height));
    if (!memory)
        throw std::bad_alloc();
    data_ = static_cast<uint8_t*>(memory);
    owner_ = std::shared_ptr<void>(memory, [](void* p) { std::free(p); });
}

PixelBuffer::PixelBuffer(int width, int height, std::size_t bytesPerRow, uint8_t* memory,
                         std::shared_ptr<void> owner)
    : width_(width), height_(height), bytesPerRow_(bytesPerRow), data_(memory), owner_(std::move(owner))
{
    if (width <= 0 || height <= 0)
        throw std::invalid_argument("PixelBuffer: size must be positive");
    if (!memory || bytesPerRow < static_cast<std::size_t>(width) * 4)
        throw std::invalid_argument("PixelBuffer: rows do not hold the picture's width");
}

void PixelBuffer::setChanges(uint64_t serial, uint64_t previous, std::vector<PixelRect> rects)
{
    serial_ = serial;
    // Without a serial, `previous` is dropped too, so changesAfter() reads 0 and the whole picture
    // counts as changed, whatever rectangles are stored.
    changesAfter_ = serial != 0 ? previous : 0;
    changedRects_ = std::move(rects);
}

uint64_t PixelBuffer::newSerial()
{
    // The first serial handed out is 1, which leaves 0 to mean none; the atomic keeps threads from
    // drawing the same number.
    static std::atomic<uint64_t> last{0};
    return ++last;
}

}  // namespace tarvo
