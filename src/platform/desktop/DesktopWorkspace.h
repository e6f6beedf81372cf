#pragma once

#include "platform/Workspace.h"

#include <QDBusConnection>
#include <QString>

namespace tarvo {

// Whether the desktop named like XDG_CURRENT_DESKTOP ("ubuntu:GNOME", "sway") minimises windows.
bool desktopMinimisesWindows(const QString& currentDesktop);

// The freedesktop file manager interface on the session bus, and the desktop's opener.
class DesktopWorkspace : public Workspace {
public:
    DesktopWorkspace();  // the session bus of this login
    explicit DesktopWorkspace(QDBusConnection sessionBus);

    bool revealFiles(const std::vector<std::filesystem::path>& files) override;
    void openLocation(const std::filesystem::path& location) override;
    void openScreenCapturePrivacySettings() override;
    // From the desktop's name (XDG_CURRENT_DESKTOP): the tiling desktops keep every window
    // on screen, and neither Wayland nor EWMH lets a client ask whether minimising works.
    bool minimisesWindows() const override;

private:
    QDBusConnection sessionBus_;
};

}  // namespace tarvo
