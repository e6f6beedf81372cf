#include "platform/desktop/DBusNotifications.h"

#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>
#include <QStringList>
#include <QVariantMap>

#include <utility>

namespace tarvo {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
// The server's default time on screen.
constexpr int kServerDefaultTimeout = -1;

}  // namespace

DBusNotifications::DBusNotifications() : DBusNotifications(QDBusConnection::sessionBus()) {}

DBusNotifications::DBusNotifications(QDBusConnection sessionBus, QObject* parent)
    : QObject(parent), bus_(std::move(sessionBus))
{
    if (!bus_.isConnected())
        return;
    // Any sender: the signals are matched to the server that gave the id when they arrive.
    // Naming the service here would make QtDBus ask the bus for its owner, and wait for it.
    bus_.connect(QString(), kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                 SLOT(actionInvoked(uint, QString, QDBusMessage)));
    bus_.connect(QString(), kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                 SLOT(notificationClosed(uint, uint, QDBusMessage)));
}

DBusNotifications::~DBusNotifications()
{
    if (!bus_.isConnected())
        return;
    bus_.disconnect(QString(), kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                    SLOT(actionInvoked(uint, QString, QDBusMessage)));
    bus_.disconnect(QString(), kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                    SLOT(notificationClosed(uint, uint, QDBusMessage)));
}

void DBusNotifications::show(const Notification& notification, ActionHandler onAction)
{
    if (!bus_.isConnected())
        return;
    QStringList actions;
    for (const auto& action : notification.actions)
        actions << QString::fromStdString(action.key) << QString::fromStdString(action.label);
    // Lets the server find the desktop entry's name and icon, and group our notifications.
    const QVariantMap hints{{QStringLiteral("desktop-entry"), QString::fromUtf8(kAppIcon)}};
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    call << QString::fromUtf8(kAppName) << 0u << QString::fromUtf8(kAppIcon)
         << QString::fromStdString(notification.summary) << QString::fromStdString(notification.body) << actions
         << hints << kServerDefaultTimeout;

    // Never waited for: without a server the bus answers with an error, which is dropped, and a
    // hung server only keeps this watcher until the call times out.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, onAction = std::move(onAction)](QDBusPendingCallWatcher* finished) mutable {
                finished->deleteLater();
                const QDBusPendingReply<uint> reply = *finished;
                if (reply.isError() || onAction == nullptr)
                    return;
                shown_[reply.value()] = Shown{reply.reply().service(), std::move(onAction)};
            });
}

void DBusNotifications::actionInvoked(uint id, const QString& key, const QDBusMessage& message)
{
    const auto found = shown_.find(id);
    if (found == shown_.end() || found->second.server != message.service())
        return;
    // A copy: the handler may show another notification, which changes the map.
    const ActionHandler onAction = found->second.onAction;
    onAction(key.toStdString());
}

void DBusNotifications::notificationClosed(uint id, uint, const QDBusMessage& message)
{
    const auto found = shown_.find(id);
    if (found != shown_.end() && found->second.server == message.service())
        shown_.erase(found);
}

}  // namespace tarvo
