#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <string>

namespace tarvo::testing {

// Plain coloured windows made straight on the X server, so tests know every pixel.
class TestWindows {
public:
    TestWindows();  // connects to $DISPLAY
    ~TestWindows();
    bool ok() const { return connection_ != nullptr; }

    // A window filled with `rgb`; override-redirect ones bypass the window manager.
    xcb_window_t create(int x, int y, int width, int height, uint32_t rgb, bool overrideRedirect,
                        const std::string& title = {}, const std::string& wmClass = {});
    void fill(xcb_window_t window, uint32_t rgb, int width, int height);
    void raise(xcb_window_t window);
    void resize(xcb_window_t window, int width, int height);
    void destroy(xcb_window_t window);
    // As `xdotool windowunmap` / `windowmap` do.
    void unmap(xcb_window_t window);
    void map(xcb_window_t window);
    void warpPointer(int x, int y);
    void sync();

private:
    xcb_connection_t* connection_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
};

}  // namespace tarvo::testing
