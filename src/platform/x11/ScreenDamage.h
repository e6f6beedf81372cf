#pragma once

#include "platform/PictureChanges.h"
#include "platform/x11/XcbConnection.h"

#include <xcb/damage.h>
#include <xcb/xfixes.h>

#include <optional>
#include <vector>

namespace tarvo::x11 {

// What the X server reports as drawn on a drawable (DAMAGE): an event says that something
// changed, and take() hands over where, since the last take. Without the DAMAGE extension
// nothing is reported and every take answers "unknown".
class ScreenDamage {
public:
    ScreenDamage(XcbConnection& x, xcb_drawable_t drawable);
    ~ScreenDamage();
    ScreenDamage(const ScreenDamage&) = delete;
    ScreenDamage& operator=(const ScreenDamage&) = delete;

    bool active() const { return damage_ != XCB_NONE; }
    // The event is this drawable's damage notification.
    bool isNotify(const xcb_generic_event_t& event) const;
    // Empties the damage, and asks for the rectangles it held; collect() reads them. Requests
    // sent between the two (the grab) wait for one round trip with it. Whatever is drawn after
    // this is in the next take, so a grab made right after it misses no change.
    void take();
    // The rectangles of the last take, in the drawable's coordinates; nullopt when they cannot
    // be known.
    std::optional<std::vector<PixelRect>> collect();

private:
    XcbConnection& x_;
    xcb_damage_damage_t damage_ = XCB_NONE;
    xcb_xfixes_region_t parts_ = XCB_NONE;
    std::optional<xcb_xfixes_fetch_region_cookie_t> pending_;
};

}  // namespace tarvo::x11
