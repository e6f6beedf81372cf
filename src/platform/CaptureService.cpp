/*
 * Builds filters for one window or for a display with exclusions, each factory setting only its
 * own members so that contentRect() can tell the two kinds apart by which pointer is set.
 */
#include "platform/CaptureService.h"

namespace tarvo {

ContentFilter ContentFilter::desktopIndependentWindow(std::shared_ptr<const Window> window)
{
    ContentFilter filter;
    filter.window_ = std::move(window);
    return filter;
}

ContentFilter ContentFilter::display(std::shared_ptr<const Display> display,
                                     std::vector<std::shared_ptr<const RunningApplication>> excludingApplications,
                                     std::vector<std::shared_ptr<const Window>> exceptingWindows)
{
    ContentFilter filter;
    filter.display_ = std::move(display);
    filter.excluded_ = std::move(excludingApplications);
    filter.excepted_ = std::move(exceptingWindows);
    return filter;
}

Rect ContentFilter::contentRect() const
{
    // The origin is zero, not the window's place on the desktop.
    if (window_)
        return Rect{0, 0, window_->frame.width, window_->frame.height};
    if (display_)
        return Rect{0, 0, static_cast<double>(display_->width), static_cast<double>(display_->height)};
    // A null record given to either factory ends here, as an empty area.
    return {};
}

}  // namespace tarvo
