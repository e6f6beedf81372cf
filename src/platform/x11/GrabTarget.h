#pragma once

#include "platform/CaptureService.h"
#include "platform/x11/XcbConnection.h"

#include <chrono>
#include <optional>
#include <string>

namespace tarvo::x11 {

// What a stream grabs: a rectangle of the root window (a display, or a region of one), or one
// window's own pixels through Composite, so that a covered window records itself and not its
// cover.
class GrabTarget {
public:
    // `region`: pixels of the filter's display (empty: all of it). Throws a readable
    // PlatformError when the target cannot be captured.
    GrabTarget(XcbConnection& x, const ContentFilter& filter, const Rect& region = {});
    ~GrabTarget();
    GrabTarget(const GrabTarget&) = delete;
    GrabTarget& operator=(const GrabTarget&) = delete;

    xcb_drawable_t drawable() const { return drawable_; }
    // The grabbed area in the drawable's coordinates, at most `maxWidth` × `maxHeight`.
    int16_t x() const { return x_; }
    int16_t y() const { return y_; }
    uint16_t width(int maxWidth) const;
    uint16_t height(int maxHeight) const;
    // The window whose pointer coordinates are frame coordinates, and their offset.
    xcb_window_t pointerWindow() const;
    int pointerOffsetX() const { return isWindow() ? 0 : -x_; }
    int pointerOffsetY() const { return isWindow() ? 0 : -y_; }
    bool isWindow() const { return window_ != XCB_WINDOW_NONE; }

    // Whether a damaged rectangle (drawable coordinates) touches the grabbed area.
    bool touches(int16_t x, int16_t y, uint16_t width, uint16_t height) const;
    // Window events: size changes rename the pixmap, a destroyed window sets failure().
    // Returns true when the event was the target's.
    bool handle(const xcb_generic_event_t& event);
    // Set when the window is destroyed, or unmapped (not minimised) for longer than the grace.
    std::optional<std::string> failure() const;
    // Nothing to grab right now (minimised, unmapped, or not yet viewable again after a
    // window manager took it over): the last picture holds.
    bool isPaused();

    // How long an unmapped window may stay away: a window manager that restarts, or takes a
    // window over, unmaps and maps it again within moments; a window withdrawn for good is
    // as good as closed.
    static constexpr std::chrono::seconds kUnmappedGrace{2};

private:
    using Clock = std::chrono::steady_clock;
    void nameWindowPixmap();

    XcbConnection& x_conn_;
    xcb_window_t window_ = XCB_WINDOW_NONE;
    xcb_pixmap_t pixmap_ = XCB_PIXMAP_NONE;
    xcb_drawable_t drawable_ = XCB_WINDOW_NONE;
    int16_t x_ = 0;
    int16_t y_ = 0;
    uint16_t width_ = 0;
    uint16_t height_ = 0;
    bool paused_ = false;
    std::optional<Clock::time_point> unmappedAt_;
    std::optional<std::string> failure_;
};

}  // namespace tarvo::x11
