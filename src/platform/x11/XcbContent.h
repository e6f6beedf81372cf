#pragma once

#include "platform/CaptureService.h"
#include "platform/x11/XcbConnection.h"

#include <xcb/randr.h>

namespace tarvo::x11 {

// Displays from RandR monitors, windows from the window manager's stacking list (or, without
// one, the root's children that carry WM_STATE). Throws when the server is gone.
ShareableContent listShareableContent(XcbConnection& x, bool excludingDesktopWindows, bool onScreenWindowsOnly);

// The id a monitor is listed under: the output driving it, stable while plugged; a monitor set
// up by hand without an output is known by its name atom, stable while it exists.
uint32_t displayIdOf(const xcb_randr_monitor_info_t& monitor);

// A window's current rectangle in root coordinates; nothing when the window is gone.
std::optional<Rect> windowFrame(XcbConnection& x, xcb_window_t window);

}  // namespace tarvo::x11
