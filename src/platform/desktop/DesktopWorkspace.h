#pragma once

#include "platform/Workspace.h"

#include <QDBusConnection>

namespace tarvo {

// The freedesktop file manager interface on the session bus, and the desktop's opener.
class DesktopWorkspace : public Workspace {
public:
    DesktopWorkspace();  // the session bus of this login
    explicit DesktopWorkspace(QDBusConnection sessionBus);

    bool revealFiles(const std::vector<std::filesystem::path>& files) override;
    void openLocation(const std::filesystem::path& location) override;
    void openScreenCapturePrivacySettings() override;

private:
    QDBusConnection sessionBus_;
};

}  // namespace tarvo
