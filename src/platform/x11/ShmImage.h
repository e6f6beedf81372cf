#pragma once

#include "platform/x11/XcbConnection.h"

#include <xcb/shm.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tarvo::x11 {

// Memory shared with the X server, mapped into this process until the last holder lets go;
// pictures grabbed into it can go on to the writer after the X side has detached.
class ShmMemory {
public:
    // Throws a readable PlatformError when the segment cannot be made or mapped.
    explicit ShmMemory(std::size_t bytes);
    ~ShmMemory();
    ShmMemory(const ShmMemory&) = delete;
    ShmMemory& operator=(const ShmMemory&) = delete;

    int id() const { return id_; }
    uint8_t* data() const { return data_; }
    std::size_t size() const { return bytes_; }
    // Frees the segment once every mapping is gone, even if this process crashes.
    void markForRemoval();

private:
    std::size_t bytes_;
    int id_ = -1;
    uint8_t* data_ = nullptr;
};

// A shared-memory segment the X server writes grabbed pixels into: one copy less than a
// plain GetImage, which sends every pixel through the socket.
class ShmImage {
public:
    // Throws a readable PlatformError when the segment cannot be made or attached.
    ShmImage(XcbConnection& x, std::size_t bytes);
    ~ShmImage();
    ShmImage(const ShmImage&) = delete;
    ShmImage& operator=(const ShmImage&) = delete;

    // Grabs `width` × `height` pixels of `drawable` at (x, y) as 32-bit BGRX rows, `width` × 4
    // bytes apart, from the start of the segment. False when the drawable is gone or the area
    // lies outside it.
    bool grab(xcb_drawable_t drawable, int16_t x, int16_t y, uint16_t width, uint16_t height);
    uint8_t* data() const { return memory_->data(); }
    std::size_t size() const { return memory_->size(); }
    const std::shared_ptr<ShmMemory>& memory() const { return memory_; }

private:
    XcbConnection& x_;
    std::shared_ptr<ShmMemory> memory_;
    xcb_shm_seg_t segment_ = 0;
};

}  // namespace tarvo::x11
