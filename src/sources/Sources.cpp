#include "sources/Sources.h"

#include <QList>
#include <QString>

#include <algorithm>
#include <utility>

namespace tarvo::sources {

namespace {

constexpr double kMinimumWindowSide = 50.0;  // points; smaller windows are toolbars, tooltips and the like

// A record cannot say "no identifier" any other way than with an empty text.
std::optional<std::string> presentText(const std::string& text)
{
    if (text.empty())
        return std::nullopt;
    return text;
}

std::optional<std::string> bundleIdentifierOf(const Window& window)
{
    if (!window.owningApplication)
        return std::nullopt;
    return presentText(window.owningApplication->bundleIdentifier);
}

std::string applicationNameOf(const Window& window)
{
    return window.owningApplication ? window.owningApplication->applicationName : std::string();
}

// NFC first, so that "é" typed as one code point or as "e" + combining accent sort alike;
// then plain code points, so that the order is the same in every locale.
QList<uint> sortKey(const std::string& text)
{
    return QString::fromStdString(text).normalized(QString::NormalizationForm_C).toUcs4();
}

struct OrderedWindow {
    QList<uint> applicationName;
    QList<uint> title;
    std::shared_ptr<const Window> window;
};

bool comesBefore(const OrderedWindow& a, const OrderedWindow& b)
{
    if (a.applicationName != b.applicationName)
        return std::ranges::lexicographical_compare(a.applicationName, b.applicationName);
    return std::ranges::lexicographical_compare(a.title, b.title);
}

}  // namespace

bool isRecordableWindow(const Window& window, const std::optional<std::string>& ownBundleIdentifier)
{
    if (window.windowLayer != 0)
        return false;
    // Two absent identifiers are equal: a window nobody claims is treated as possibly ours.
    const std::optional<std::string> ours = ownBundleIdentifier ? presentText(*ownBundleIdentifier) : std::nullopt;
    if (bundleIdentifierOf(window) == ours)
        return false;
    if (window.title.empty())
        return false;
    return window.frame.width > kMinimumWindowSide && window.frame.height > kMinimumWindowSide;
}

std::vector<std::shared_ptr<const Window>> recordableWindowsInOrder(
    const std::vector<std::shared_ptr<const Window>>& windows, const std::optional<std::string>& ownBundleIdentifier)
{
    std::vector<OrderedWindow> kept;
    for (const auto& window : windows) {
        if (window && isRecordableWindow(*window, ownBundleIdentifier))
            kept.push_back({sortKey(applicationNameOf(*window)), sortKey(window->title), window});
    }
    // Stable: windows with the same application and title keep the service's order, so they
    // do not swap places on every reload.
    std::ranges::stable_sort(kept, comesBefore);

    std::vector<std::shared_ptr<const Window>> ordered;
    ordered.reserve(kept.size());
    for (auto& entry : kept)
        ordered.push_back(std::move(entry.window));
    return ordered;
}

namespace {

// The desktop's name for the display's screen; empty when it has none.
std::string nameOfScreen(const Display& display, const std::vector<ScreenInfo>& screens)
{
    const auto screen = std::ranges::find_if(
        screens, [&](const ScreenInfo& info) { return info.displayID && *info.displayID == display.displayID; });
    return screen != screens.end() ? screen->localizedName : std::string();
}

}  // namespace

std::string displayName(const Display& display, const std::vector<ScreenInfo>& screens)
{
    std::string name = nameOfScreen(display, screens);
    // A screen the desktop left unnamed would otherwise read " · 1920 × 1080".
    if (name.empty())
        name = "显示器";
    // A screen the desktop's own dialog will choose has no size until then.
    if (display.width <= 0 || display.height <= 0)
        return name;
    return name + " · " + std::to_string(display.width) + " × " + std::to_string(display.height);
}

std::string screenName(const Display& display, const std::vector<ScreenInfo>& screens)
{
    const std::string name = nameOfScreen(display, screens);
    return name.empty() ? std::string("显示器") : "显示器 " + name;
}

std::string regionSize(const Rect& region)
{
    return std::to_string(static_cast<long long>(region.width)) + "×" + std::to_string(static_cast<long long>(region.height));
}

std::string windowSelectionName(const Window* window)
{
    if (!window)
        return "请选择窗口";
    const std::string title = window->title.empty() ? std::string("窗口") : window->title;
    const std::string application = applicationNameOf(*window);
    if (application.empty())
        return title;
    return application + " · " + title;
}

std::string displaySelectionName(const Display* display, const std::vector<ScreenInfo>& screens)
{
    if (!display)
        return "原生像素 · 不缩小画面";
    return displayName(*display, screens);
}

std::string regionSelectionName(const Rect* region, const Display* display, const std::vector<ScreenInfo>& screens)
{
    if (!region || !display)
        return "请选择区域";
    return "屏幕区域 · " + regionSize(*region) + " · " + screenName(*display, screens);
}

}  // namespace tarvo::sources
