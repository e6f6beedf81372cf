/*
 * Gives the D-Bus service, path and interface names used for portal calls and signals, and the two
 * messages for a missing ScreenCast portal and a cancelled choice.
 */
#pragma once

#include <QString>

// The desktop portal's bus names, and the texts its failures are told with.
namespace tarvo::portal {

inline const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
inline const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
inline const QString kScreenCastInterface = QStringLiteral("org.freedesktop.portal.ScreenCast");
// Request and Session signals come from a path of their own, not from kPortalPath, so a
// subscription must pair this name with that path.
inline const QString kRequestInterface = QStringLiteral("org.freedesktop.portal.Request");
inline const QString kGlobalShortcutsInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
inline const QString kSessionInterface = QStringLiteral("org.freedesktop.portal.Session");

inline constexpr const char* kNoScreenCastPortal =
    "这个桌面没有提供录屏接口（xdg-desktop-portal 的 ScreenCast），无法在 Wayland 上录屏。请安装与桌面配套的 "
    "xdg-desktop-portal 后端后重试。";
inline constexpr const char* kDeclined = "已取消：没有在系统对话框中选择要录制的屏幕或窗口。";

}  // namespace tarvo::portal
