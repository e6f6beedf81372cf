#include "platform/portal/PortalGlobalShortcuts.h"

#include "platform/portal/PortalNames.h"
#include "platform/portal/PortalRequest.h"
#include "platform/portal/PortalSession.h"

#include <QCoroDBusPendingCall>
#include <QCoroTask>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCall>
#include <QPointer>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>

namespace tarvo::portal {
namespace {

// One entry of the a(sa{sv}) the portal takes: the shortcut's id and its properties.
struct PortalShortcut {
    QString id;
    QVariantMap properties;
};

}  // namespace
}  // namespace tarvo::portal

Q_DECLARE_METATYPE(tarvo::portal::PortalShortcut)

namespace tarvo::portal {
namespace {

QDBusArgument& operator<<(QDBusArgument& argument, const PortalShortcut& shortcut)
{
    argument.beginStructure();
    argument << shortcut.id << shortcut.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, PortalShortcut& shortcut)
{
    argument.beginStructure();
    argument >> shortcut.id >> shortcut.properties;
    argument.endStructure();
    return argument;
}

using namespace std::chrono_literals;

// The desktop may show a dialog for the binding and wait for the user.
constexpr auto kAnswerTimeout = 10min;

// A handle the portal has not seen from this process: it refuses a second session under one.
QString nextSessionToken()
{
    static std::atomic<unsigned> counter{0};
    return QStringLiteral("tarvo_shortcuts%1").arg(++counter);
}

bool granted(const PortalReply& reply)
{
    return reply.call.type() != QDBusMessage::ErrorMessage && reply.answer && reply.answer->response == 0;
}

// Whether a portal's answer names any of these shortcuts among those it bound.
bool listsAnyOf(const PortalRequest::Answer& answer, const std::vector<GlobalShortcut>& shortcuts)
{
    const QVariant listed = answer.results.value(QStringLiteral("shortcuts"));
    if (!listed.canConvert<QDBusArgument>())
        return false;
    const auto entries = qdbus_cast<QList<PortalShortcut>>(listed.value<QDBusArgument>());
    return std::any_of(shortcuts.begin(), shortcuts.end(), [&](const GlobalShortcut& shortcut) {
        const QString id = QString::fromStdString(shortcut.id);
        return std::any_of(entries.begin(), entries.end(), [&](const PortalShortcut& entry) { return entry.id == id; });
    });
}

// Started and left to run: it keeps its object alive only as long as the object lives.
QCoro::Task<> bindShortcuts(QPointer<PortalGlobalShortcuts> self, std::vector<GlobalShortcut> shortcuts,
                            std::unique_ptr<PortalSession>* session, std::function<void()> onBound)
{
    // A portal without the interface (xdg-desktop-portal before 1.18, or a desktop without a
    // backend for it) has no version: then nothing is asked.
    QDBusMessage get = QDBusMessage::createMethodCall(kPortalService, kPortalPath,
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << kGlobalShortcutsInterface << QStringLiteral("version");
    const QDBusMessage version = co_await QDBusConnection::sessionBus().asyncCall(get);
    if (!self || version.type() != QDBusMessage::ReplyMessage)
        co_return;

    QList<PortalShortcut> entries;
    for (const GlobalShortcut& shortcut : shortcuts) {
        QVariantMap properties;
        properties.insert(QStringLiteral("description"), QString::fromStdString(shortcut.description));
        properties.insert(QStringLiteral("preferred_trigger"), PortalGlobalShortcuts::preferredTrigger(shortcut));
        entries.append({QString::fromStdString(shortcut.id), properties});
    }

    // The shortcuts go with the session too: some portals (Plasma 5.27's) bind only those and
    // answer BindShortcuts with none of its own list; others read them from BindShortcuts alone.
    QVariantMap create;
    create.insert(QStringLiteral("session_handle_token"), nextSessionToken());
    create.insert(QStringLiteral("shortcuts"), QVariant::fromValue(entries));
    const PortalReply created =
        co_await callWithRequest(kGlobalShortcutsInterface, QStringLiteral("CreateSession"), {}, create, kAnswerTimeout);
    if (!self || !granted(created))
        co_return;
    // The portal answers with the handle as a string, not an object path.
    *session = std::make_unique<PortalSession>(created.answer->results.value(QStringLiteral("session_handle")).toString());

    QVariantList arguments;
    arguments << QVariant::fromValue(QDBusObjectPath((*session)->handle())) << QVariant::fromValue(entries)
              << QString();  // no parent window to put the desktop's dialog over
    // Declined or refused, nothing is said: the window's own keys and the command-line verbs
    // remain. A portal may also answer "yes" and bind nothing: the keys count as bound only
    // when its answer lists them.
    const PortalReply bound =
        co_await callWithRequest(kGlobalShortcutsInterface, QStringLiteral("BindShortcuts"), arguments, {}, kAnswerTimeout);
    if (self && granted(bound) && listsAnyOf(*bound.answer, shortcuts) && onBound)
        onBound();
}

}  // namespace

PortalGlobalShortcuts::PortalGlobalShortcuts(std::vector<GlobalShortcut> shortcuts, Handlers handlers)
    : handlers_(std::move(handlers))
{
    qDBusRegisterMetaType<PortalShortcut>();
    qDBusRegisterMetaType<QList<PortalShortcut>>();
    // Listening before the binding: a press right after it must not be lost.
    QDBusConnection::sessionBus().connect(kPortalService, kPortalPath, kGlobalShortcutsInterface,
                                          QStringLiteral("Activated"), this,
                                          SLOT(onActivated(QDBusMessage)));
    bindShortcuts(this, std::move(shortcuts), &session_, handlers_.bound);
}

PortalGlobalShortcuts::~PortalGlobalShortcuts()
{
    QDBusConnection::sessionBus().disconnect(kPortalService, kPortalPath, kGlobalShortcutsInterface,
                                             QStringLiteral("Activated"), this,
                                             SLOT(onActivated(QDBusMessage)));
}

QString PortalGlobalShortcuts::preferredTrigger(const GlobalShortcut& shortcut)
{
    QString trigger;
    if (shortcut.modifiers & GlobalShortcut::ctrl)
        trigger += QStringLiteral("CTRL+");
    if (shortcut.modifiers & GlobalShortcut::shift)
        trigger += QStringLiteral("SHIFT+");
    if (shortcut.modifiers & GlobalShortcut::alt)
        trigger += QStringLiteral("ALT+");
    trigger += QChar::fromLatin1(static_cast<char>(std::tolower(static_cast<unsigned char>(shortcut.key))));
    return trigger;
}

void PortalGlobalShortcuts::onActivated(const QDBusMessage& signal)
{
    // Activated(o session_handle, s shortcut_id, t timestamp, a{sv} options) goes to every
    // session of the portal; only ours count.
    const QVariantList arguments = signal.arguments();
    if (!session_ || arguments.size() < 2 || !handlers_.activated)
        return;
    if (arguments[0].value<QDBusObjectPath>().path() != session_->handle())
        return;
    handlers_.activated(arguments[1].toString().toStdString());
}

}  // namespace tarvo::portal
