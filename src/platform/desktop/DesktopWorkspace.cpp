#include "platform/desktop/DesktopWorkspace.h"

#include <QDBusMessage>
#include <QDesktopServices>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <algorithm>
#include <system_error>
#include <utility>

namespace tarvo {

namespace {

// Longer than the power calls: the file manager may be started by the bus for this call.
// Past it the caller opens the folder instead, so the user still gets a window.
constexpr int kRevealTimeoutMs = 5000;

QUrl fileUrl(const std::filesystem::path& path)
{
    std::error_code ignored;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ignored);
    return QUrl::fromLocalFile(QString::fromStdString((absolute.empty() ? path : absolute).string()));
}

}  // namespace

bool desktopMinimisesWindows(const QString& currentDesktop)
{
    // Tiling window managers and compositors have no minimised state: a window asked to
    // minimise stays where it is.
    static const QStringList kTiling{QStringLiteral("sway"), QStringLiteral("Hyprland"), QStringLiteral("river"),
                                     QStringLiteral("i3"), QStringLiteral("niri"), QStringLiteral("qtile")};
    const QStringList names = currentDesktop.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    return std::none_of(names.begin(), names.end(),
                        [](const QString& name) { return kTiling.contains(name, Qt::CaseInsensitive); });
}

DesktopWorkspace::DesktopWorkspace() : DesktopWorkspace(QDBusConnection::sessionBus()) {}

DesktopWorkspace::DesktopWorkspace(QDBusConnection sessionBus) : sessionBus_(std::move(sessionBus)) {}

bool DesktopWorkspace::revealFiles(const std::vector<std::filesystem::path>& files)
{
    if (files.empty() || !sessionBus_.isConnected())
        return false;
    QStringList uris;
    for (const auto& file : files)
        uris << fileUrl(file).toString(QUrl::FullyEncoded);
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << uris << QString();  // no startup notification id: we are not launching it ourselves
    const QDBusMessage reply = sessionBus_.call(call, QDBus::Block, kRevealTimeoutMs);
    return reply.type() == QDBusMessage::ReplyMessage;
}

void DesktopWorkspace::openLocation(const std::filesystem::path& location)
{
    QDesktopServices::openUrl(fileUrl(location));
}

void DesktopWorkspace::openScreenCapturePrivacySettings()
{
    // X11 lets every client read the screen: no desktop has a setting that grants it, so
    // there is nothing to open.
}

bool DesktopWorkspace::minimisesWindows() const
{
    return desktopMinimisesWindows(qEnvironmentVariable("XDG_CURRENT_DESKTOP"));
}

}  // namespace tarvo
