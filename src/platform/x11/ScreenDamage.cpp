#include "platform/x11/ScreenDamage.h"

namespace tarvo::x11 {

ScreenDamage::ScreenDamage(XcbConnection& x, xcb_drawable_t drawable)
    : x_(x)
{
    if (!x.hasDamage())
        return;
    damage_ = xcb_generate_id(x.get());
    // Each new rectangle in an event of its own: with one bounding box, changes on either side of
    // a grabbed region cover it, so a still region looks changed and a change inside it adds
    // nothing to the box, and no event. The rectangles of a frame come from the region at each
    // take.
    xcb_damage_create(x.get(), damage_, drawable, XCB_DAMAGE_REPORT_LEVEL_DELTA_RECTANGLES);
    if (x.hasXFixes()) {
        parts_ = xcb_generate_id(x.get());
        xcb_xfixes_create_region(x.get(), parts_, 0, nullptr);
    }
}

ScreenDamage::~ScreenDamage()
{
    collect();
    if (damage_ != XCB_NONE)
        xcb_damage_destroy(x_.get(), damage_);
    if (parts_ != XCB_NONE)
        xcb_xfixes_destroy_region(x_.get(), parts_);
    xcb_flush(x_.get());
}

bool ScreenDamage::isNotify(const xcb_generic_event_t& event) const
{
    return damage_ != XCB_NONE && (event.response_type & 0x7f) == x_.damageEventBase() + XCB_DAMAGE_NOTIFY;
}

void ScreenDamage::take()
{
    collect();  // a take never collected: its answer goes
    if (damage_ == XCB_NONE)
        return;
    // Moves the damage into the region and empties it in one request, so that nothing drawn
    // between the two is lost.
    xcb_damage_subtract(x_.get(), damage_, XCB_NONE, parts_);
    if (parts_ != XCB_NONE)
        pending_ = xcb_xfixes_fetch_region(x_.get(), parts_);
}

std::optional<std::vector<PixelRect>> ScreenDamage::collect()
{
    if (!pending_)
        return std::nullopt;
    auto region = reply<xcb_xfixes_fetch_region_reply_t>(x_.get(), xcb_xfixes_fetch_region_reply, *pending_);
    pending_.reset();
    if (!region)
        return std::nullopt;
    const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(region.get());
    const int count = xcb_xfixes_fetch_region_rectangles_length(region.get());
    std::vector<PixelRect> changed;
    changed.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        changed.push_back({rects[i].x, rects[i].y, rects[i].width, rects[i].height});
    return changed;
}

}  // namespace tarvo::x11
