/*
 * Holds one portal session by its handle, from subscribing to its Closed signal until destruction.
 * Either side may end it: the desktop's signal sets closed_ and runs the callback, while the
 * destructor sends Close only if that signal has not come.
 */
#include "platform/portal/PortalSession.h"

#include "platform/Error.h"
#include "platform/portal/PortalNames.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>

#include <fcntl.h>

namespace tarvo::portal {

PortalSession::PortalSession(QString handle) : handle_(std::move(handle))
{
    QDBusConnection::sessionBus().connect(kPortalService, handle_, kSessionInterface, QStringLiteral("Closed"), this,
                                          SLOT(onClosed(QVariantMap)));
}

PortalSession::~PortalSession()
{
    QDBusConnection::sessionBus().disconnect(kPortalService, handle_, kSessionInterface, QStringLiteral("Closed"),
                                             this, SLOT(onClosed(QVariantMap)));
    if (!closed_) {
        // Nobody waits for the answer: the session ends with this process anyway.
        QDBusConnection::sessionBus().call(
            QDBusMessage::createMethodCall(kPortalService, handle_, kSessionInterface, QStringLiteral("Close")),
            QDBus::NoBlock);
    }
}

int PortalSession::openPipeWireRemote() const
{
    QDBusMessage call = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kScreenCastInterface,
                                                       QStringLiteral("OpenPipeWireRemote"));
    call << QVariant::fromValue(QDBusObjectPath(handle_)) << QVariantMap{};
    // Blocks the calling thread until the portal replies or the bus call fails.
    const QDBusReply<QDBusUnixFileDescriptor> reply = QDBusConnection::sessionBus().call(call);
    // Two checks: the call itself may fail, or succeed with a descriptor that is not usable.
    if (!reply.isValid() || !reply.value().isValid())
        throw PlatformError("无法打开桌面的屏幕流：" + reply.error().message().toStdString());
    // The reply's descriptor closes with it; the stream gets a copy of its own.
    const int fd = fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 3);
    if (fd < 0)
        throw PlatformError("无法打开桌面的屏幕流（文件描述符）");
    return fd;
}

void PortalSession::onClosed(const QVariantMap&)
{
    if (closed_)
        return;
    // Set before the callback, so that if the callback leads to this session's destruction, no
    // Close is sent to a session already gone.
    closed_ = true;
    if (onClosed_)
        onClosed_();
}

}  // namespace tarvo::portal
