#pragma once

#include "platform/Notifications.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>

#include <map>

namespace tarvo {

// Notifications through the freedesktop notification service (org.freedesktop.Notifications)
// on the session bus. Lives on the main thread.
class DBusNotifications : public QObject, public Notifications {
    Q_OBJECT

public:
    // The application's name and icon, as the desktop shows them beside each notification.
    static constexpr const char* kAppName = "Tarvo录屏";
    static constexpr const char* kAppIcon = "tarvo-capture";

    DBusNotifications();  // the session bus of this login
    explicit DBusNotifications(QDBusConnection sessionBus, QObject* parent = nullptr);
    ~DBusNotifications() override;

    void show(const Notification& notification, ActionHandler onAction) override;

private slots:
    void actionInvoked(uint id, const QString& key, const QDBusMessage& message);
    void notificationClosed(uint id, uint reason, const QDBusMessage& message);

private:
    struct Shown {
        QString server;  // the unique bus name that gave the id: ids are per server
        ActionHandler onAction;
    };

    QDBusConnection bus_;
    std::map<uint, Shown> shown_;
};

}  // namespace tarvo
