#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarvo {

// The desktop's file manager and opener.
class Workspace {
public:
    virtual ~Workspace() = default;
    // Shows the files selected in the file manager; false when no file manager could do it.
    virtual bool revealFiles(const std::vector<std::filesystem::path>& files) = 0;
    // Opens a folder (or file) with the desktop's default application.
    virtual void openLocation(const std::filesystem::path& location) = 0;
    // Opens the desktop's screen-capture privacy settings where one is known; else nothing.
    virtual void openScreenCapturePrivacySettings() = 0;
    // Whether the desktop minimises a window that asks for it: where it does not (tiling
    // desktops), the application's own window stays in a recording of its screen.
    virtual bool minimisesWindows() const = 0;
};

// A screen as the desktop names it, with the display id the capture service uses for it.
struct ScreenInfo {
    std::optional<uint32_t> displayID;
    std::string localizedName;
};

class Screens {
public:
    virtual ~Screens() = default;
    // In the desktop's order.
    virtual std::vector<ScreenInfo> screens() const = 0;
};

}  // namespace tarvo
