#pragma once

#include "platform/PixelBuffer.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tarvo::portal {

// An output as the compositor describes it: its name (as Qt names the screen on it) and its
// size in pixels as it shows them. Qt 6.4 knows only whole scales, so at 150 % it takes the
// output for 200 %: the compositor's own word on the pixels is the one to trust.
struct WaylandOutput {
    std::string name;  // empty where the compositor is older than wl_output 4
    int width = 0;
    int height = 0;
};

// The compositor's outputs, on a connection of our own; none where there is no Wayland
// compositor or it does not answer within `timeout`.
std::vector<WaylandOutput> waylandOutputs(std::chrono::milliseconds timeout);

// Returns once the compositor has handled what every client sent it before this call (a round
// trip on a connection of our own); false where there is none or it did not answer in `timeout`.
bool waylandRoundTrip(std::chrono::milliseconds timeout);

// One picture of the Wayland output `name`, `width` × `height` pixels large, copied through the
// compositor's wlr-screencopy protocol (wlroots desktops), as BGRA. Without a name (the desktop's
// dialog chose an output we cannot name), or where the outputs have none, the one output of
// that size. Null where the compositor offers no such copy, no single
// output matches, or the copy fails or takes longer than `timeout`.
std::unique_ptr<PixelBuffer> copyWaylandOutput(const std::string& name, int width, int height, bool withPointer,
                                               std::chrono::milliseconds timeout);

}  // namespace tarvo::portal
