#pragma once

#include "platform/PixelBuffer.h"

#include <chrono>
#include <memory>

namespace tarvo::portal {

// One picture of the Wayland output `width` × `height` pixels large, copied through the
// compositor's wlr-screencopy protocol (wlroots desktops), as BGRA. Null where the compositor
// offers no such copy, no single output has that size (which one was cast cannot be told),
// or the copy fails or takes longer than `timeout`.
std::unique_ptr<PixelBuffer> copyWaylandOutput(int width, int height, bool withPointer,
                                               std::chrono::milliseconds timeout);

}  // namespace tarvo::portal
