/*
 * Creates and changes plain coloured X11 windows over a single xcb connection. Each change ends
 * with the round trip in sync, so the server has handled the requests by the time the method
 * returns and other clients can see their effect. A window manager may still be acting on a map or
 * resize of a managed window then. The methods need the connection the constructor opened; it
 * stays null if that failed.
 */
#include "TestWindows.h"

#include <cstdlib>

namespace tarvo::testing {

TestWindows::TestWindows()
{
    // The null name makes xcb read DISPLAY at this moment, so a PrivateXServer has to be
    // constructed first. Even a failed connect returns an object, which must be disconnected to
    // free it.
    connection_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection_)) {
        xcb_disconnect(connection_);
        connection_ = nullptr;
        return;
    }
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
}

TestWindows::~TestWindows()
{
    if (connection_)
        xcb_disconnect(connection_);
}

xcb_window_t TestWindows::create(int x, int y, int width, int height, uint32_t rgb, bool overrideRedirect,
                                 const std::string& title, const std::string& wmClass)
{
    const xcb_window_t window = xcb_generate_id(connection_);
    // The values must follow the order of the mask bits, lowest first: background pixel,
    // override-redirect, event mask.
    const uint32_t values[] = {rgb, overrideRedirect ? 1u : 0u, XCB_EVENT_MASK_EXPOSURE};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, screen_->root, static_cast<int16_t>(x),
                      static_cast<int16_t>(y), static_cast<uint16_t>(width), static_cast<uint16_t>(height), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    if (!title.empty())
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                            static_cast<uint32_t>(title.size()), title.data());
    if (!wmClass.empty()) {
        // WM_CLASS holds two NUL-terminated strings, instance then class, both given the same name
        // here: "app" becomes 8 bytes, counting both NULs.
        const std::string both = wmClass + '\0' + wmClass + '\0';
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                            static_cast<uint32_t>(both.size()), both.data());
    }
    // Mapped after the properties are set, so a window manager finds title and class when it takes
    // the window on.
    xcb_map_window(connection_, window);
    fill(window, rgb, width, height);
    return window;
}

// The colour is sent as a raw pixel value, which reads as 0xRRGGBB on the usual 24-bit TrueColor
// visual. Drawing on a window not yet viewable is lost; the background pixel set in create covers
// that case.
void TestWindows::fill(xcb_window_t window, uint32_t rgb, int width, int height)
{
    const xcb_gcontext_t gc = xcb_generate_id(connection_);
    xcb_create_gc(connection_, gc, window, XCB_GC_FOREGROUND, &rgb);
    const xcb_rectangle_t all{0, 0, static_cast<uint16_t>(width), static_cast<uint16_t>(height)};
    xcb_poly_fill_rectangle(connection_, window, gc, 1, &all);
    xcb_free_gc(connection_, gc);
    sync();
}

void TestWindows::resize(xcb_window_t window, int width, int height)
{
    const uint32_t size[] = {static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
    xcb_configure_window(connection_, window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
    sync();
}

void TestWindows::raise(xcb_window_t window)
{
    const uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(connection_, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    sync();
}

void TestWindows::destroy(xcb_window_t window)
{
    xcb_destroy_window(connection_, window);
    sync();
}

void TestWindows::unmap(xcb_window_t window)
{
    xcb_unmap_window(connection_, window);
    sync();
}

void TestWindows::map(xcb_window_t window)
{
    xcb_map_window(connection_, window);
    sync();
}

void TestWindows::warpPointer(int x, int y)
{
    // With no source window the move is unconditional, and the root as destination makes x and y
    // screen coordinates.
    xcb_warp_pointer(connection_, XCB_NONE, screen_->root, 0, 0, 0, 0, static_cast<int16_t>(x), static_cast<int16_t>(y));
    sync();
}

void TestWindows::sync()
{
    // Waiting for a reply also flushes the queue, and the server takes one connection's requests
    // in order, so everything sent earlier has been processed. The focus itself is of no interest.
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

}  // namespace tarvo::testing
