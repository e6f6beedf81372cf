// Desktop notifications at the end of a recording: the rule that decides them, and the real
// application shell (delegate, main window, real Recorder on the scripted capture service)
// telling a scripted notification service on a private bus, whose actions reach a fake
// workspace.

#include "app/AppDelegate.h"
#include "app/RecordingNotifier.h"
#include "platform/desktop/DBusNotifications.h"
#include "session/SessionFixture.h"
#include "ui/MainWindow.h"

#include "desktop/PrivateBus.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvo::test {
namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");

const std::vector<Notification::Action> kFileActions{{"open", "打开"}, {"reveal", "在文件管理器中显示"}};

TEST(RecordingNotification, TellsWhatTheWindowCannotAndEveryStopThatWasNotTheUsers)
{
    const fs::path file = "/videos/a.mp4";
    const std::string saved = "已保存：a.mp4 · 00:00:05 · 1.2 MB";
    struct Case {
        const char* what;
        RecordingEnd end;
        bool windowOnScreen;
        std::optional<Notification> expected;
    };
    const Case cases[] = {
        {"the user's stop, window on screen", {file, saved, std::nullopt}, true, std::nullopt},
        {"the user's stop, window hidden", {file, saved, std::nullopt}, false, Notification{"录屏已保存", saved, kFileActions}},
        {"the source gone, window on screen",
         {file, saved, "录制已中断，已保存已录制的画面。\n所录制的窗口已关闭"},
         true,
         Notification{"录制已中断，已保存已录制的画面。", saved + "\n所录制的窗口已关闭", kFileActions}},
        {"a write failure that kept the file",
         {file, "", "录制因写入失败而中断，已保存此前录下的画面：a.mp4\n磁盘已满"},
         true,
         Notification{"录制因写入失败而中断，已保存此前录下的画面：a.mp4", "磁盘已满", kFileActions}},
        {"nothing kept: no actions",
         {std::nullopt, "", "录屏文件在录制过程中被删除，本次录制没有保存。"},
         false,
         Notification{"录屏文件在录制过程中被删除，本次录制没有保存。", "", {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto told = notify::notificationFor(c.end, c.windowOnScreen);
        ASSERT_EQ(told.has_value(), c.expected.has_value());
        if (!told)
            continue;
        EXPECT_EQ(told->summary, c.expected->summary);
        EXPECT_EQ(told->body, c.expected->body);
        ASSERT_EQ(told->actions.size(), c.expected->actions.size());
        for (std::size_t i = 0; i < told->actions.size(); ++i) {
            EXPECT_EQ(told->actions[i].key, c.expected->actions[i].key);
            EXPECT_EQ(told->actions[i].label, c.expected->actions[i].label);
        }
    }
}

// The application as main() wires it, on a private session bus: the delegate and its window,
// the notifier, and the D-Bus notifications. The service on the bus is the test's to publish.
class NotificationTest : public SessionTest {
protected:
    void SetUp() override
    {
        bus = PrivateBus::start();
        if (!bus)
            GTEST_SKIP() << "dbus-daemon could not be started";
        connection = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QString::fromStdString(bus->address()), QStringLiteral("notification-test")));
    }
    ~NotificationTest() override
    {
        notifier.reset();
        notifications.reset();
        shell.reset();  // before the recorder it observes
        connection.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("notification-test"));
    }

    AppDelegate& makeShell()
    {
        makeRecorder();
        shell = std::make_unique<AppDelegate>(*recorder, folderPanel, [] {});
        notifications = std::make_unique<DBusNotifications>(*connection);
        notifier = std::make_unique<RecordingNotifier>(
            *recorder, *notifications, workspace,
            RecordingNotifier::Shell{[this] { return notify::onScreen(shell->mainWindow()); },
                                     [this] { return shell->quitPending(); }});
        shell->launch();
        EXPECT_TRUE(runUntil([&] { return !recorder->loading(); }));
        return *shell;
    }

    // Records the source the recorder is set to, stops it as `stop` does, and waits for the save.
    ::testing::AssertionResult record(const std::function<void()>& stop)
    {
        if (auto started = startRecording(); !started)
            return started;
        if (!runUntil([&] { return recorder->elapsed() >= 0.5; }))
            return ::testing::AssertionFailure() << "the clock did not run";
        stop();
        return settles();
    }

    std::unique_ptr<PublishedService> publish(FakeService& service)
    {
        auto published = std::make_unique<PublishedService>(QString::fromStdString(bus->address()), kService, kPath, service);
        EXPECT_TRUE(published->published());
        return published;
    }

    static QDBusMessage signal(const char* name, QVariantList arguments)
    {
        QDBusMessage message = QDBusMessage::createSignal(kPath, kService, QString::fromLatin1(name));
        message.setArguments(arguments);
        return message;
    }

    std::unique_ptr<PrivateBus> bus;
    std::unique_ptr<QDBusConnection> connection;
    std::unique_ptr<AppDelegate> shell;
    std::unique_ptr<DBusNotifications> notifications;
    std::unique_ptr<RecordingNotifier> notifier;
};

// Answers Notify with 1, 2, 3, …
FakeService::Answer numbered()
{
    auto next = std::make_shared<std::atomic<uint>>(1);
    return [next](const QDBusMessage& call) { return call.createReply(next->fetch_add(1)); };
}

// Three recordings: the window on screen and the user's stop (nothing told), the window on
// screen and the recorded window gone (told, with the reason), a display recording, which
// hides the window, stopped by the user (told). The actions of each notification reach the
// workspace with its own file; another notification's id, or a closed one, does nothing.
TEST_F(NotificationTest, RecordingsEndingOutOfSightOrNotByTheUserAreToldWithTheirActions)
{
    FakeService service(kService, numbered());
    auto published = publish(service);
    AppDelegate& app = makeShell();
    ASSERT_TRUE(notify::onScreen(app.mainWindow()));

    recorder->setWindowMode(true);
    recorder->setWindowID(11);
    ASSERT_TRUE(record([&] { app.recordMenu().stop().trigger(); }));
    ASSERT_TRUE(notify::onScreen(app.mainWindow())) << "a window recording leaves the window where it is";
    const fs::path first = recorder->latest().value();

    ASSERT_TRUE(record([&] { ASSERT_TRUE(capture.failLiveStream("所录制的窗口已关闭")); }));
    ASSERT_TRUE(recorder->error());
    const fs::path interrupted = recorder->latest().value();
    const std::string interruptedNotice = recorder->notice();

    recorder->setWindowMode(false);
    ASSERT_TRUE(record([&] {
        ASSERT_TRUE(runUntil([&] { return app.mainWindow()->isMinimized(); })) << "a display recording hides the window";
        app.recordMenu().stop().trigger();
    }));
    const fs::path hidden = recorder->latest().value();
    EXPECT_NE(hidden, interrupted);
    EXPECT_NE(first, interrupted);

    // The last recording's notification is sent after any of the earlier ones.
    const std::string hiddenNotice = recorder->notice();
    EXPECT_TRUE(hiddenNotice.starts_with("已保存：" + hidden.filename().string())) << hiddenNotice;
    ASSERT_TRUE(runUntil([&] {
        const auto calls = service.calls();
        return !calls.empty() && calls.back().arguments.value(4).toString().toStdString() == hiddenNotice;
    }));
    const auto calls = service.calls();
    ASSERT_EQ(calls.size(), 2u) << "only the recordings that ended out of sight or not by the user";
    const QStringList actions{"open", "打开", "reveal", "在文件管理器中显示"};
    const auto expectNotify = [&](const FakeService::Call& call, const std::string& summary, const std::string& body) {
        EXPECT_EQ(call.member, "Notify");
        ASSERT_EQ(call.arguments.size(), 8);
        EXPECT_EQ(call.arguments.mid(0, 6),
                  (QVariantList{"Tarvo录屏", 0u, "tarvo-capture", QString::fromStdString(summary),
                                QString::fromStdString(body), actions}));
        EXPECT_EQ(qdbus_cast<QVariantMap>(call.arguments[6]), (QVariantMap{{"desktop-entry", "tarvo-capture"}}));
        EXPECT_EQ(call.arguments[7], QVariant(-1));
    };
    expectNotify(calls[0], "录制已中断，已保存已录制的画面。", interruptedNotice + "\n所录制的窗口已关闭");
    expectNotify(calls[1], "录屏已保存", hiddenNotice);

    // Ids 1 and 2. Signals of one sender arrive in order: each check waits for a later effect.
    ASSERT_TRUE(service.emitSignal(signal("ActionInvoked", {99u, "open"})));  // not ours
    ASSERT_TRUE(service.emitSignal(signal("ActionInvoked", {2u, "open"})));
    ASSERT_TRUE(runUntil([&] { return !workspace.opened.empty(); }));
    EXPECT_EQ(workspace.opened, std::vector<fs::path>{hidden});

    ASSERT_TRUE(service.emitSignal(signal("ActionInvoked", {1u, "reveal"})));
    ASSERT_TRUE(runUntil([&] { return !workspace.revealed.empty(); }));
    EXPECT_EQ(workspace.revealed, std::vector<std::vector<fs::path>>{{interrupted}});

    ASSERT_TRUE(service.emitSignal(signal("NotificationClosed", {1u, 2u})));
    ASSERT_TRUE(service.emitSignal(signal("ActionInvoked", {1u, "open"})));  // closed: nothing
    ASSERT_TRUE(service.emitSignal(signal("ActionInvoked", {2u, "reveal"})));
    ASSERT_TRUE(runUntil([&] { return workspace.revealed.size() == 2; }));
    EXPECT_EQ(workspace.revealed[1], std::vector<fs::path>{hidden});
    EXPECT_EQ(workspace.opened, std::vector<fs::path>{hidden});

    // A quit while the window is hidden saves the recording and tells nothing: the application
    // ends, and its actions would find no one. A notification of the test's own, sent after
    // it on the same connection, shows that nothing came before it.
    ASSERT_TRUE(record([&] {
        ASSERT_TRUE(runUntil([&] { return app.mainWindow()->isMinimized(); }));
        app.requestQuit();
    }));
    EXPECT_NE(recorder->latest().value(), hidden);
    notifications->show(Notification{"barrier", "", {}}, nullptr);
    ASSERT_TRUE(runUntil([&] { return service.calls().size() >= 3; }));
    EXPECT_EQ(service.calls()[2].arguments.value(3).toString().toStdString(), "barrier");
}

// A scheduled start that fails finds the user away: it is told, with the reason, whether or
// not the window is on screen, and without actions (there is no file).
TEST_F(NotificationTest, AScheduledStartThatFailsIsTold)
{
    FakeService service(kService, numbered());
    auto published = publish(service);
    auto serverGone = std::make_shared<std::atomic<bool>>(false);
    checkSystemSound = [serverGone] {
        if (*serverGone)
            throw std::runtime_error("声音服务器没有响应");
    };
    AppDelegate& app = makeShell();
    ASSERT_TRUE(notify::onScreen(app.mainWindow()));
    RecordingTiming later;
    later.start = PlannedTime::moment(clock.now() + 10min);
    recorder->setTiming(later);
    recorder->start();
    ASSERT_TRUE(runUntil([&] { return recorder->phase() == Phase::scheduled; }));
    *serverGone = true;
    clock.jump(10min);
    ASSERT_TRUE(runUntil([&] { return !service.calls().empty(); }));
    const auto call = service.calls().front();
    ASSERT_EQ(call.arguments.size(), 8);
    EXPECT_EQ(call.arguments[3].toString().toStdString(), notify::kScheduledStartFailedSummary);
    EXPECT_EQ(call.arguments[4].toString().toStdString(), recorder->error().value_or(""));
    EXPECT_TRUE(call.arguments[4].toString().contains(QString::fromUtf8("声音服务器没有响应")));
    EXPECT_TRUE(call.arguments[5].toStringList().isEmpty());
}

// Without a notification service the recording ends as always and nothing else happens; a
// server that takes its time never holds up the stop or the window.
TEST_F(NotificationTest, NoServiceOrAHungOneChangesNothingAndHoldsNothingUp)
{
    AppDelegate& app = makeShell();
    ASSERT_TRUE(record([&] { app.recordMenu().stop().trigger(); }));
    EXPECT_FALSE(recorder->error());
    EXPECT_TRUE(recorder->latest());
    EXPECT_TRUE(workspace.opened.empty() && workspace.revealed.empty());

    // Holds each call until released, at most 20 s: less than QtDBus's 25 s for a call, so a
    // stop that waited for the answer would find it given.
    std::atomic<bool> received{false};
    std::atomic<bool> answered{false};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    FakeService hung(kService, [&](const QDBusMessage& call) {
        received = true;
        released.wait_for(std::chrono::seconds(20));
        answered = true;
        return call.createReply(1u);
    });
    auto published = publish(hung);
    ASSERT_TRUE(record([&] {
        ASSERT_TRUE(runUntil([&] { return app.mainWindow()->isMinimized(); }));
        app.recordMenu().stop().trigger();
    }));
    ASSERT_TRUE(runUntil([&] { return received.load(); }));
    EXPECT_FALSE(answered) << "the stop waited for the notification server";
    EXPECT_FALSE(recorder->error());
    release.set_value();
    ASSERT_EQ(hung.waitForCalls(1).size(), 1u);
}

}  // namespace
}  // namespace tarvo::test
