#include "platform/portal/ScreenCast.h"

#include "platform/Error.h"
#include "platform/portal/PortalNames.h"
#include "platform/portal/PortalRequest.h"

#include <QCoroDBusPendingCall>
#include <QCoroSignal>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>

#include <atomic>
#include <chrono>

namespace tarvo::portal {

namespace {

using namespace std::chrono_literals;

// The desktop's dialog waits for the user; a portal that never answers must not hold the
// recorder in "starting" for ever.
constexpr auto kAnswerTimeout = 10min;
constexpr uint kMonitor = 1;
constexpr uint kWindow = 2;
constexpr uint kCursorHidden = 1;
constexpr uint kCursorEmbedded = 2;
constexpr uint kPersistUntilRevoked = 2;
constexpr uint kRestoreTokenVersion = 4;

uint readProperty(const QString& name)
{
    QDBusMessage get = QDBusMessage::createMethodCall(kPortalService, kPortalPath,
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << kScreenCastInterface << name;
    const QDBusMessage reply = QDBusConnection::sessionBus().call(get, QDBus::Block, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        throw PlatformError(std::string(kNoScreenCastPortal) + "（" + reply.errorMessage().toStdString() + "）",
                            FailureCause::noCaptureService);
    return reply.arguments().first().value<QDBusVariant>().variant().toUInt();
}

PlatformError failureOf(const QDBusMessage& reply)
{
    // The portal's own refusal of this application (its permission store, a sandbox rule) is
    // a permission the desktop's settings can grant; anything else is not.
    const QString name = reply.errorName();
    const bool refused = name == QLatin1String("org.freedesktop.portal.Error.NotAllowed")
                         || name == QLatin1String("org.freedesktop.DBus.Error.AccessDenied");
    return PlatformError("桌面的录屏接口出错（" + name.toStdString() + " " + reply.errorMessage().toStdString() + "）",
                         refused ? FailureCause::permission : FailureCause::other);
}

// One call whose answer comes as the Response of a Request.
QCoro::Task<QVariantMap> ask(const QString& method, QVariantList arguments, QVariantMap options)
{
    const PortalReply reply = co_await callWithRequest(kScreenCastInterface, method, std::move(arguments),
                                                       std::move(options), kAnswerTimeout);
    if (reply.call.type() == QDBusMessage::ErrorMessage)
        throw failureOf(reply.call);
    if (!reply.answer)
        throw PlatformError("桌面的录屏接口没有回应");
    switch (reply.answer->response) {
    case 0:
        co_return reply.answer->results;
    case 1:
        throw PlatformError(kDeclined, FailureCause::declined);
    default:
        throw PlatformError("桌面的录屏接口拒绝了录屏请求（" + method.toStdString() + "）");
    }
}

std::optional<uint32_t> firstStreamNode(const QVariant& streams)
{
    const auto argument = streams.value<QDBusArgument>();
    std::optional<uint32_t> node;
    argument.beginArray();
    while (!argument.atEnd()) {
        uint id = 0;
        QVariantMap properties;
        argument.beginStructure();
        argument >> id >> properties;
        argument.endStructure();
        if (!node)
            node = id;
    }
    argument.endArray();
    return node;
}

// One per session: the portal closes an ended session after its Close arrives, and a new
// session under the same handle before that is refused.
QString nextSessionToken()
{
    static std::atomic<unsigned> counter{0};
    return QStringLiteral("tarvo_session%1").arg(++counter);
}

std::string unsupportedSource(bool window)
{
    return window ? "这个桌面的录屏接口不能录制单个窗口，请改为录制整个屏幕。"
                  : "这个桌面的录屏接口不能录制整个屏幕，请改为录制单个窗口。";
}

}  // namespace

ScreenCastOffer readScreenCastOffer()
{
    return ScreenCastOffer{readProperty(QStringLiteral("version")), readProperty(QStringLiteral("AvailableSourceTypes")),
                           readProperty(QStringLiteral("AvailableCursorModes"))};
}

std::optional<uint> cursorModeFor(bool showsCursor, uint availableModes)
{
    if (showsCursor && (availableModes & kCursorEmbedded))
        return kCursorEmbedded;
    if (availableModes & kCursorHidden)
        return kCursorHidden;
    return std::nullopt;
}

QCoro::Task<StartedScreenCast> startScreenCast(SourceRequest request, std::optional<QString> restoreToken)
{
    const ScreenCastOffer offer = readScreenCastOffer();
    const uint type = request.window ? kWindow : kMonitor;

    QVariantMap create;
    create.insert(QStringLiteral("session_handle_token"), nextSessionToken());
    const QVariantMap created = co_await ask(QStringLiteral("CreateSession"), QVariantList(), create);
    // The portal answers with the handle as a string, not an object path.
    StartedScreenCast cast;
    cast.session = std::make_unique<PortalSession>(created.value(QStringLiteral("session_handle")).toString());
    const QVariant session = QVariant::fromValue(QDBusObjectPath(cast.session->handle()));

    QVariantMap select;
    select.insert(QStringLiteral("types"), type);
    select.insert(QStringLiteral("multiple"), false);
    QVariantList sessionOnly;
    sessionOnly.append(session);
    if (const auto mode = cursorModeFor(request.showsCursor, offer.cursorModes))
        select.insert(QStringLiteral("cursor_mode"), *mode);
    if (offer.version >= kRestoreTokenVersion) {
        select.insert(QStringLiteral("persist_mode"), kPersistUntilRevoked);
        if (restoreToken)
            select.insert(QStringLiteral("restore_token"), *restoreToken);
    }
    // Asked even for a kind of source the portal does not list: some portals take it anyway.
    bool rejected = false;
    try {
        co_await ask(QStringLiteral("SelectSources"), sessionOnly, select);
    } catch (const PlatformError& error) {
        if (error.cause() == FailureCause::declined)
            throw;
        if (!(offer.sourceTypes & type))
            throw PlatformError(unsupportedSource(request.window));
        // A remembered choice the portal no longer takes (a damaged setting is a D-Bus error):
        // ask as if nothing was remembered.
        if (!select.contains(QStringLiteral("restore_token")))
            throw;
        rejected = true;
    }
    if (rejected) {
        select.remove(QStringLiteral("restore_token"));
        co_await ask(QStringLiteral("SelectSources"), sessionOnly, select);
    }

    QVariantList sessionAndParent = sessionOnly;
    sessionAndParent.append(QString());  // no parent window to put the dialog over
    const QVariantMap started = co_await ask(QStringLiteral("Start"), sessionAndParent, QVariantMap());
    const auto node = firstStreamNode(started.value(QStringLiteral("streams")));
    if (!node)
        throw PlatformError("桌面的录屏接口没有给出屏幕流");
    cast.node = *node;
    if (started.contains(QStringLiteral("restore_token")))
        cast.restoreToken = started.value(QStringLiteral("restore_token")).toString();
    co_return cast;
}

}  // namespace tarvo::portal
