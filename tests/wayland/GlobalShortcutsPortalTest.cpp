// Global shortcuts through the desktop's GlobalShortcuts portal, against a scripted portal on a
// session bus of the test's own: the session, the binding with the preferred keys, the
// presses the desktop reports, and a portal that has no such interface.

#include "desktop/PrivateBus.h"
#include "platform/portal/PortalServices.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tarvo {
namespace {

const QString kPortal = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");

// Runs the event loop until `done` or 10 s (a broken bus; the test then fails with what came).
bool runUntil(const std::function<bool()>& done)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

std::vector<GlobalShortcut> recordingKeys()
{
    const unsigned ctrlShift = GlobalShortcut::ctrl | GlobalShortcut::shift;
    return {{"start", "开始录制", ctrlShift, 'r'}, {"stop", "停止并保存", ctrlShift, 's'}, {"pause", "暂停或继续录制", ctrlShift, 'p'}};
}

// An a{sv} as a service receives it.
QVariantMap mapOf(const QVariant& argument) { return qdbus_cast<QVariantMap>(argument.value<QDBusArgument>()); }

// The portal's request object for a call: where its Response is sent.
QString requestPath(const QDBusMessage& call)
{
    QString sender = call.service().mid(1);
    sender.replace('.', '_');
    const QVariantMap options = mapOf(call.arguments().last());
    return kPath + "/request/" + sender + "/" + options.value("handle_token").toString();
}

// One bus for the process: Qt keeps its first session bus connection to the end.
PrivateBus* sessionBus()
{
    static const std::unique_ptr<PrivateBus> bus = [] {
        auto started = PrivateBus::start();
        if (started)
            qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray::fromStdString(started->address()));
        return started;
    }();
    return bus.get();
}

class GlobalShortcutsPortalTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        bus_ = sessionBus();
        if (!bus_)
            GTEST_SKIP() << "needs dbus-daemon";
    }

    // Which shortcuts a portal's answer to BindShortcuts lists as bound: those of that call (as
    // the interface says), those given with CreateSession (Plasma 5.27), or none.
    enum class Binds { theBoundList, theSessionsList, nothing };

    // A portal with the interface (version 1) or without it, as xdg-desktop-portal 1.16.
    void publishPortal(bool withInterface, Binds binds = Binds::theBoundList)
    {
        properties_ = std::make_unique<FakeService>(
            QStringLiteral("org.freedesktop.DBus.Properties"), [withInterface](const QDBusMessage& call) {
                if (!withInterface || call.arguments().value(0).toString() != kInterface)
                    return call.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"),
                                                 QStringLiteral("No such interface"));
                return call.createReply(QVariant::fromValue(QDBusVariant(uint(1))));
            });
        shortcuts_ = std::make_unique<FakeService>(kInterface, [this, binds](const QDBusMessage& call) {
            const QString request = requestPath(call);
            QVariantMap results;
            if (call.member() == "CreateSession") {
                const QVariantMap options = mapOf(call.arguments().value(0));
                session_ = kPath + "/session/test/" + options.value("session_handle_token").toString();
                results.insert("session_handle", session_);
                sessionsList_ = options.value("shortcuts");
            } else if (call.member() == "BindShortcuts" && binds != Binds::nothing) {
                results.insert("shortcuts", binds == Binds::theBoundList ? call.arguments().value(1) : sessionsList_);
            }
            QDBusMessage response = QDBusMessage::createSignal(request, "org.freedesktop.portal.Request", "Response");
            response << uint(0) << results;
            shortcuts_->emitSignal(response);
            return call.createReply(QVariant::fromValue(QDBusObjectPath(request)));
        });
        service_ = std::make_unique<PublishedService>(QString::fromStdString(bus_->address()), kPortal, kPath,
                                                      std::vector<FakeService*>{properties_.get(), shortcuts_.get()});
        ASSERT_TRUE(service_->published());
    }

    void press(const QString& session, const QString& id)
    {
        QDBusMessage activated = QDBusMessage::createSignal(kPath, kInterface, "Activated");
        activated << QVariant::fromValue(QDBusObjectPath(session)) << id << qulonglong(1234) << QVariantMap();
        ASSERT_TRUE(shortcuts_->emitSignal(activated));
    }

    PrivateBus* bus_ = nullptr;
    std::unique_ptr<FakeService> properties_;
    std::unique_ptr<FakeService> shortcuts_;
    std::unique_ptr<PublishedService> service_;
    QString session_;  // written by the service's thread before its answer
    QVariant sessionsList_;
};

// The ids and preferred triggers of an a(sa{sv}) list of shortcuts as received.
std::map<QString, std::pair<QString, QString>> shortcutsIn(const QVariant& list)
{
    std::map<QString, std::pair<QString, QString>> shortcuts;  // id: description, preferred trigger
    const QDBusArgument entries = list.value<QDBusArgument>();
    entries.beginArray();
    while (!entries.atEnd()) {
        QString id;
        QVariantMap properties;
        entries.beginStructure();
        entries >> id >> properties;
        entries.endStructure();
        shortcuts[id] = {properties.value("description").toString(), properties.value("preferred_trigger").toString()};
    }
    entries.endArray();
    return shortcuts;
}

// One session, the three keys bound once with their preferred triggers, and each press of ours
// handed on (a press of another application's session is not).
TEST_F(GlobalShortcutsPortalTest, BindsTheKeysOnceAndHandsOnTheirPresses)
{
    ASSERT_NO_FATAL_FAILURE(publishPortal(true));
    std::vector<std::string> pressed;
    int answered = 0;
    GlobalShortcuts::Handlers handlers;
    handlers.activated = [&](const std::string& id) { pressed.push_back(id); };
    handlers.taken = [](const std::vector<GlobalShortcut>&) { ADD_FAILURE() << "the portal takes nothing away"; };
    handlers.bound = [&] { ++answered; };
    const auto shortcuts = portal::makeGlobalShortcuts(recordingKeys(), handlers);

    // The answers are read on this thread's event loop.
    runUntil([&] { return shortcuts_->calls().size() >= 2; });
    const auto calls = shortcuts_->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].member, "CreateSession");
    ASSERT_EQ(calls[1].member, "BindShortcuts");
    EXPECT_EQ(calls[1].arguments.value(0).value<QDBusObjectPath>().path(), session_);
    const std::map<QString, std::pair<QString, QString>> expected{
        {"start", {"开始录制", "CTRL+SHIFT+r"}},
        {"stop", {"停止并保存", "CTRL+SHIFT+s"}},
        {"pause", {"暂停或继续录制", "CTRL+SHIFT+p"}},
    };
    // In both calls: portals differ in which one they read.
    EXPECT_EQ(shortcutsIn(mapOf(calls[0].arguments.value(0)).value("shortcuts")), expected);
    const auto bound = shortcutsIn(calls[1].arguments.value(1));
    EXPECT_EQ(bound, expected);

    // Waits for the binding's answer to be read: presses come only after it.
    ASSERT_TRUE(runUntil([&] {
        press(session_, "pause");
        return !pressed.empty();
    }));
    press(kPath + "/session/other/app", "stop");
    press(session_, "stop");
    ASSERT_TRUE(runUntil([&] { return pressed.back() == "stop"; }));
    EXPECT_EQ(std::count(pressed.begin(), pressed.end(), "stop"), 1) << "another session's press is not ours";
    EXPECT_EQ(shortcuts_->calls().size(), 2u) << "bound once";
    EXPECT_EQ(answered, 1) << "the binding's answer is told once";
}

// The keys count as bound only when the portal's answer lists them: a portal that answers
// "yes" with an empty list (Plasma 5.27 given the keys by BindShortcuts alone) bound nothing.
TEST_F(GlobalShortcutsPortalTest, TellsTheKeysBoundOnlyWhenTheAnswerListsThem)
{
    struct Case {
        const char* name;
        Binds binds;
        bool bound;
    };
    const Case cases[] = {
        {"from BindShortcuts", Binds::theBoundList, true},
        {"from CreateSession", Binds::theSessionsList, true},
        {"none", Binds::nothing, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service_.reset();
        ASSERT_NO_FATAL_FAILURE(publishPortal(true, c.binds));
        int answered = 0;
        GlobalShortcuts::Handlers handlers;
        handlers.bound = [&] { ++answered; };
        const auto shortcuts = portal::makeGlobalShortcuts(recordingKeys(), handlers);
        runUntil([&] { return shortcuts_->calls().size() >= 2; });
        // The answer to the binding is read on this thread's event loop.
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 300 && answered == 0)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        EXPECT_EQ(answered, c.bound ? 1 : 0);
    }
}

// A portal without the interface is asked nothing more than whether it has it.
TEST_F(GlobalShortcutsPortalTest, APortalWithoutTheInterfaceIsAskedNothing)
{
    ASSERT_NO_FATAL_FAILURE(publishPortal(false));
    GlobalShortcuts::Handlers handlers;
    handlers.activated = [](const std::string&) { ADD_FAILURE() << "nothing to press"; };
    handlers.taken = [](const std::vector<GlobalShortcut>&) { ADD_FAILURE() << "nothing to say"; };
    handlers.bound = [] { ADD_FAILURE() << "nothing was bound"; };
    auto shortcuts = portal::makeGlobalShortcuts(recordingKeys(), handlers);
    ASSERT_EQ(properties_->waitForCalls(1).size(), 1u);
    // The answer is read on this thread's event loop; then the shortcuts would be asked for.
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 500)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    shortcuts.reset();
    EXPECT_TRUE(shortcuts_->calls().empty());
}

}  // namespace
}  // namespace tarvo
