#include "platform/desktop/DBusPower.h"

#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>
#include <QString>

#include <utility>

namespace tarvo {

namespace {

// Both services answer at once when they run; a hung bus must not freeze the window that
// starts the recording.
constexpr int kCallTimeoutMs = 2000;

const QString kLogindService = QStringLiteral("org.freedesktop.login1");
const QString kScreenSaverService = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kScreenSaverPath = QStringLiteral("/org/freedesktop/ScreenSaver");

// logind keeps the lock while any copy of its descriptor is open; ours closes with this object.
class LogindInhibitor : public PowerAssertion {
public:
    explicit LogindInhibitor(QDBusUnixFileDescriptor lock) : lock_(std::move(lock)) {}

private:
    QDBusUnixFileDescriptor lock_;
};

class ScreenSaverInhibitor : public PowerAssertion {
public:
    ScreenSaverInhibitor(QDBusConnection bus, uint cookie) : bus_(std::move(bus)), cookie_(cookie) {}

    ~ScreenSaverInhibitor() override
    {
        QDBusMessage release =
            QDBusMessage::createMethodCall(kScreenSaverService, kScreenSaverPath, kScreenSaverService, QStringLiteral("UnInhibit"));
        release << cookie_;
        // Not waited for: the stop must not stall on the bus, and the service also drops our
        // inhibition when this connection closes.
        bus_.send(release);
    }

private:
    QDBusConnection bus_;
    uint cookie_;
};

std::unique_ptr<PowerAssertion> inhibitThroughLogind(const QDBusConnection& bus, const QString& why)
{
    if (!bus.isConnected())
        return nullptr;
    QDBusMessage call = QDBusMessage::createMethodCall(kLogindService, QStringLiteral("/org/freedesktop/login1"),
                                                       QStringLiteral("org.freedesktop.login1.Manager"),
                                                       QStringLiteral("Inhibit"));
    call << QStringLiteral("idle:sleep") << QStringLiteral("Tarvo录屏") << why << QStringLiteral("block");
    const QDBusReply<QDBusUnixFileDescriptor> reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
    if (!reply.isValid() || !reply.value().isValid())
        return nullptr;
    return std::make_unique<LogindInhibitor>(reply.value());
}

std::unique_ptr<PowerAssertion> inhibitThroughScreenSaver(const QDBusConnection& bus, const QString& why)
{
    if (!bus.isConnected())
        return nullptr;
    QDBusMessage call =
        QDBusMessage::createMethodCall(kScreenSaverService, kScreenSaverPath, kScreenSaverService, QStringLiteral("Inhibit"));
    call << QStringLiteral("tarvo-capture") << why;
    const QDBusReply<uint> reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
    if (!reply.isValid())
        return nullptr;
    return std::make_unique<ScreenSaverInhibitor>(bus, reply.value());
}

}  // namespace

DBusPower::DBusPower() : DBusPower(QDBusConnection::systemBus(), QDBusConnection::sessionBus()) {}

DBusPower::DBusPower(QDBusConnection systemBus, QDBusConnection sessionBus)
    : systemBus_(std::move(systemBus)), sessionBus_(std::move(sessionBus))
{
}

std::unique_ptr<PowerAssertion> DBusPower::preventIdleSleep(const std::string& name)
{
    const QString why = QString::fromStdString(name);
    // logind first: it also holds off suspend when no screen saver service runs.
    if (auto assertion = inhibitThroughLogind(systemBus_, why))
        return assertion;
    return inhibitThroughScreenSaver(sessionBus_, why);
}

}  // namespace tarvo
