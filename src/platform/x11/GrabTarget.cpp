#include "platform/x11/GrabTarget.h"

#include "platform/Error.h"

#include <xcb/composite.h>

#include <algorithm>

namespace tarvo::x11 {

namespace {

constexpr uint32_t kIconicState = 3;  // WM_STATE value of a minimised window

const char* const kWindowClosed = "所录制的窗口已关闭";

}  // namespace

GrabTarget::GrabTarget(XcbConnection& x, const ContentFilter& filter, const Rect& region)
    : x_conn_(x)
{
    if (const auto& display = filter.displayRecord()) {
        drawable_ = x.root();
        x_ = static_cast<int16_t>(display->frame.x);
        y_ = static_cast<int16_t>(display->frame.y);
        width_ = static_cast<uint16_t>(display->width);
        height_ = static_cast<uint16_t>(display->height);
        if (region.width > 0) {
            // Only the region is grabbed, and only changes in it count.
            if (region.x < 0 || region.y < 0 || region.height <= 0 || region.x + region.width > display->width
                || region.y + region.height > display->height)
                throw PlatformError("所选区域超出显示器范围");
            x_ = static_cast<int16_t>(x_ + region.x);
            y_ = static_cast<int16_t>(y_ + region.y);
            width_ = static_cast<uint16_t>(region.width);
            height_ = static_cast<uint16_t>(region.height);
        }
        return;
    }
    if (!filter.window())
        throw PlatformError("没有指定要录制的显示器或窗口");
    if (!x.hasComposite())
        throw PlatformError("X 服务器不支持窗口合成（Composite），无法单独录制窗口");
    window_ = filter.window()->windowID;
    // Structure events tell us about resizes, minimising and closing.
    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_generic_error_t* error =
        xcb_request_check(x.get(), xcb_change_window_attributes_checked(x.get(), window_, XCB_CW_EVENT_MASK, &mask));
    if (error) {
        std::free(error);
        throw PlatformError(kWindowClosed);
    }
    // Automatic redirection keeps the window on screen as before while its contents also go
    // to an off-screen pixmap we can read even where other windows cover it.
    xcb_composite_redirect_window(x.get(), window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    nameWindowPixmap();
    if (pixmap_ == XCB_PIXMAP_NONE)
        throw PlatformError(kWindowClosed);
}

GrabTarget::~GrabTarget()
{
    if (window_ == XCB_WINDOW_NONE)
        return;
    if (pixmap_ != XCB_PIXMAP_NONE)
        xcb_free_pixmap(x_conn_.get(), pixmap_);
    xcb_composite_unredirect_window(x_conn_.get(), window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    const uint32_t none = XCB_EVENT_MASK_NO_EVENT;
    xcb_change_window_attributes(x_conn_.get(), window_, XCB_CW_EVENT_MASK, &none);
    xcb_flush(x_conn_.get());
}

void GrabTarget::nameWindowPixmap()
{
    if (pixmap_ != XCB_PIXMAP_NONE) {
        xcb_free_pixmap(x_conn_.get(), pixmap_);
        pixmap_ = XCB_PIXMAP_NONE;
        drawable_ = XCB_WINDOW_NONE;
    }
    auto geometry = reply<xcb_get_geometry_reply_t>(x_conn_.get(), xcb_get_geometry_reply,
                                                    xcb_get_geometry(x_conn_.get(), window_));
    if (!geometry)
        return;
    const xcb_pixmap_t pixmap = xcb_generate_id(x_conn_.get());
    xcb_generic_error_t* error =
        xcb_request_check(x_conn_.get(), xcb_composite_name_window_pixmap_checked(x_conn_.get(), window_, pixmap));
    if (error) {
        std::free(error);  // not viewable (minimised, or its new frame not shown yet): nothing to read
        return;
    }
    pixmap_ = pixmap;
    drawable_ = pixmap;
    width_ = geometry->width;
    height_ = geometry->height;
}

uint16_t GrabTarget::width(int maxWidth) const { return static_cast<uint16_t>(std::min<int>(width_, maxWidth)); }
uint16_t GrabTarget::height(int maxHeight) const { return static_cast<uint16_t>(std::min<int>(height_, maxHeight)); }

xcb_window_t GrabTarget::pointerWindow() const { return isWindow() ? window_ : x_conn_.root(); }

bool GrabTarget::touches(int16_t x, int16_t y, uint16_t width, uint16_t height) const
{
    return x < x_ + width_ && x + width > x_ && y < y_ + height_ && y + height > y_;
}

std::optional<std::string> GrabTarget::failure() const
{
    if (failure_)
        return failure_;
    if (unmappedAt_ && Clock::now() - *unmappedAt_ >= kUnmappedGrace)
        return kWindowClosed;
    return std::nullopt;
}

bool GrabTarget::isPaused()
{
    if (!isWindow())
        return false;
    if (paused_)
        return true;
    // Mapped again but inside a frame that was not shown yet: try again at every grab until
    // the window can be read.
    if (pixmap_ == XCB_PIXMAP_NONE)
        nameWindowPixmap();
    return pixmap_ == XCB_PIXMAP_NONE;
}

bool GrabTarget::handle(const xcb_generic_event_t& event)
{
    if (!isWindow())
        return false;
    switch (event.response_type & 0x7f) {
    case XCB_CONFIGURE_NOTIFY: {
        const auto& e = reinterpret_cast<const xcb_configure_notify_event_t&>(event);
        if (e.window != window_)
            return false;
        if (e.width != width_ || e.height != height_)
            nameWindowPixmap();
        return true;
    }
    case XCB_MAP_NOTIFY: {
        const auto& e = reinterpret_cast<const xcb_map_notify_event_t&>(event);
        if (e.window != window_)
            return false;
        paused_ = false;
        unmappedAt_.reset();
        nameWindowPixmap();
        return true;
    }
    case XCB_UNMAP_NOTIFY: {
        const auto& e = reinterpret_cast<const xcb_unmap_notify_event_t&>(event);
        if (e.window != window_)
            return false;
        // Minimised windows come back; others are held for the grace, since a window manager
        // unmaps a window it takes over (at its own restart, say) and maps it again at once.
        auto state = reply<xcb_get_property_reply_t>(
            x_conn_.get(), xcb_get_property_reply,
            xcb_get_property(x_conn_.get(), 0, window_, x_conn_.atom("WM_STATE"), XCB_GET_PROPERTY_TYPE_ANY, 0, 1));
        const bool iconic = state && xcb_get_property_value_length(state.get()) >= 4
            && *static_cast<const uint32_t*>(xcb_get_property_value(state.get())) == kIconicState;
        paused_ = true;
        if (!iconic && !unmappedAt_)
            unmappedAt_ = Clock::now();
        return true;
    }
    case XCB_DESTROY_NOTIFY: {
        const auto& e = reinterpret_cast<const xcb_destroy_notify_event_t&>(event);
        if (e.window != window_)
            return false;
        failure_ = kWindowClosed;
        return true;
    }
    default:
        return false;
    }
}

}  // namespace tarvo::x11
