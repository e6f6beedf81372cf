#pragma once

#include "platform/x11/XcbConnection.h"

#include <xcb/shm.h>

#include <cstddef>
#include <cstdint>

namespace tarvo::x11 {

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
    // bytes apart. False when the drawable is gone or the area lies outside it.
    bool grab(xcb_drawable_t drawable, int16_t x, int16_t y, uint16_t width, uint16_t height);
    const uint8_t* data() const { return data_; }
    std::size_t size() const { return bytes_; }

private:
    XcbConnection& x_;
    std::size_t bytes_;
    int id_ = -1;
    uint8_t* data_ = nullptr;
    xcb_shm_seg_t segment_ = 0;
};

}  // namespace tarvo::x11
