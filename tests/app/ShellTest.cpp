// The application shell in process: the real delegate, "录制" menu, tray and main window over a
// Recorder on the scripted capture service, writing real files. The delegate's final exit is
// replaced by a counter, so a quit can be watched without ending the test.

#include "app/AppDelegate.h"
#include "app/RemoteControl.h"
#include "app/ShellTexts.h"
#include "support/MovieFile.h"
#include "session/RecorderTexts.h"
#include "session/SessionFixture.h"
#include "ui/Controls.h"
#include "ui/Footer.h"
#include "ui/HeaderBar.h"
#include "ui/MainWindow.h"
#include "ui/TimingPanel.h"
#include "ui/Widgets.h"

#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTime>
#include <QTimeEdit>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarvo::test {
namespace {

using shell::ShellState;
using shell::TrayItem;

std::string utf8(const QString& text) { return text.toStdString(); }

// What the shell shows at one moment, in words, so a mismatch reads like the menus.
struct ShellView {
    // "录制" menu: the items that can be chosen.
    std::vector<std::string> recordEnabled;
    // Tray menu: every present item top to bottom; "—" a separator, "[off]" when it cannot be
    // chosen. The status line is left out here and checked on its own.
    std::vector<std::string> tray;
    std::string status;
    std::string tooltip;
    bool recordingSymbol = false;
    bool pausedSymbol = false;
};

ShellView viewOf(AppDelegate& shell)
{
    ShellView view;
    RecordMenu& menu = shell.recordMenu();
    for (QAction* action : {&menu.start(), &menu.stop(), &menu.pause(), &menu.revealLatest(), &menu.openFolder()}) {
        if (action->isEnabled())
            view.recordEnabled.push_back(utf8(action->text()));
    }
    for (QAction* action : shell.tray().menu().actions()) {
        if (!action->isVisible())
            continue;
        if (action == shell.tray().action(TrayItem::status)) {
            EXPECT_FALSE(action->isEnabled()) << "the status line is not a command";
            view.status = utf8(action->text());
            continue;
        }
        const std::string text = action->isSeparator() ? "—" : utf8(action->text());
        view.tray.push_back(action->isEnabled() ? text : text + " [off]");
    }
    view.tooltip = utf8(shell.tray().icon().toolTip());
    view.recordingSymbol = shell.tray().symbol() == shell::TraySymbol::recording;
    view.pausedSymbol = shell.tray().symbol() == shell::TraySymbol::paused;
    return view;
}

// The tray's fixed tail: every phase ends with these.
std::vector<std::string> withTail(std::vector<std::string> actions)
{
    std::vector<std::string> items{"—"};
    items.insert(items.end(), actions.begin(), actions.end());
    for (const char* item : {"显示主窗口", "打开保存目录"})
        items.push_back(item);
    return items;
}
std::vector<std::string> trayOf(std::vector<std::string> actions, std::vector<std::string> extra = {})
{
    auto items = withTail(std::move(actions));
    items.insert(items.end(), extra.begin(), extra.end());
    items.push_back("—");
    items.push_back("退出Tarvo录屏");
    return items;
}

// trayer, when installed: a system tray on the test display for as long as it lives.
class Tray {
public:
    Tray()
    {
        if (QStandardPaths::findExecutable("trayer").isEmpty() || QSystemTrayIcon::isSystemTrayAvailable())
            return;
        process_.start("trayer", {"--edge", "top", "--align", "right"});
        runUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10s);
    }
    ~Tray()
    {
        if (process_.state() == QProcess::NotRunning)
            return;
        process_.terminate();
        process_.waitForFinished(5000);
        runUntil([] { return !QSystemTrayIcon::isSystemTrayAvailable(); }, 5s);
    }
    bool available() const { return QSystemTrayIcon::isSystemTrayAvailable(); }

private:
    QProcess process_;
};

class ShellTest : public SessionTest {
protected:
    ShellTest()
    {
        // Every answer of the capture takes a while, so "starting" and "saving" last long
        // enough to be looked at.
        capture.answerDelay = 150ms;
    }
    ~ShellTest() override
    {
        shell.reset();  // the shell goes before the recorder it observes
    }

    AppDelegate& makeShell()
    {
        if (!recorder)
            makeRecorder();
        shell = std::make_unique<AppDelegate>(*recorder, folderPanel, [this] { terminated(); });
        shell->launch();
        EXPECT_TRUE(runUntil([&] { return !recorder->loading(); }));
        return *shell;
    }

    // What the process would be at the moment of its exit.
    struct Exit {
        Phase phase;
        std::vector<std::string> files;
        MovieFacts movie;  // of the one file, read back then
    };
    void terminated()
    {
        Exit exit{recorder->phase(), filesIn(folder), {}};
        if (exit.files.size() == 1)
            exit.movie = readMovie(folder / exit.files.front());
        exits.push_back(std::move(exit));
        if (exitLoopAtTermination)
            QCoreApplication::exit(0);
    }

    // Closes the window as its close button does. Deletions wait for an event loop that is not
    // nested inside the close: outside the application's loop, as here, they are asked for.
    static void closeWindow(MainWindow& window)
    {
        window.close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    std::unique_ptr<AppDelegate> shell;
    std::vector<Exit> exits;
    bool exitLoopAtTermination = false;
};

TEST(ShellTexts, StatusLineAndTrayLabelInEveryPhase)
{
    struct Case {
        Phase phase;
        std::string liveSize;
        std::string status;
        std::string label;
        shell::TraySymbol symbol;
    };
    using S = shell::TraySymbol;
    const Case cases[] = {
        {Phase::idle, "", "Tarvo录屏 · 准备就绪", "", S::idle},
        {Phase::countdown, "", "Tarvo录屏 · 倒计时 3 秒", "3", S::idle},
        {Phase::starting, "", "Tarvo录屏 · 正在启动\u2026", "", S::idle},
        {Phase::recording, "", "Tarvo录屏 · 正在录制 00:01:05", "00:01:05", S::recording},
        {Phase::recording, "12.4 MB", "Tarvo录屏 · 正在录制 00:01:05 \u00b7 12.4 MB", "00:01:05", S::recording},
        {Phase::paused, "12.4 MB", "Tarvo录屏 · 已暂停 00:01:05 \u00b7 12.4 MB", "已暂停 00:01:05", S::paused},
        {Phase::saving, "", "Tarvo录屏 · 正在保存\u2026", "保存中", S::idle},
    };
    for (const auto& c : cases) {
        ShellState state;
        state.phase = c.phase;
        state.countdown = 3;
        state.clockText = "00:01:05";
        state.liveFileSizeText = c.liveSize;
        EXPECT_EQ(shell::menuStatusTitle(state), c.status);
        EXPECT_EQ(shell::trayLabel(state), c.label) << c.status;
        EXPECT_EQ(shell::traySymbol(state), c.symbol) << c.status;
    }
}

// Which items are there and which can be chosen, for the states that change them.
TEST(ShellTexts, MenuItemsFollowPhaseLoadingLatestAndPermission)
{
    using E = shell::RecordMenuEnabled;
    using T = shell::TrayEntry;
    const T status{TrayItem::status, false}, separator{TrayItem::separator}, show{TrayItem::showWindow},
        open{TrayItem::openFolder}, quit{TrayItem::quit};
    struct Case {
        const char* name;
        ShellState state;
        E record;
        std::vector<T> tray;
    };
    const auto state = [](Phase phase, bool loading, bool latest, bool permission, bool startTask = false) {
        ShellState s;
        s.phase = phase;
        s.startTask = startTask;
        s.loading = loading;
        s.hasLatest = latest;
        s.permissionMissing = !permission;
        return s;
    };
    const Case cases[] = {
        {"idle", state(Phase::idle, false, false, true), E{true, false, false, false, true},
         {status, separator, {TrayItem::start}, show, open, separator, quit}},
        {"idle, loading", state(Phase::idle, true, false, true), E{false, false, false, false, true},
         {status, separator, {TrayItem::start, false}, show, open, separator, quit}},
        {"idle, latest", state(Phase::idle, false, true, true), E{true, false, false, true, true},
         {status, separator, {TrayItem::start}, {TrayItem::revealLatest}, show, open, separator, quit}},
        {"idle, no permission", state(Phase::idle, false, false, false), E{true, false, false, false, true},
         {status, separator, {TrayItem::start}, show, open, {TrayItem::openPermissions}, separator, quit}},
        // A start is being checked before its countdown: a second start would be ignored.
        {"idle, start task", state(Phase::idle, false, false, true, true), E{false, false, false, false, true},
         {status, separator, {TrayItem::start, false}, show, open, separator, quit}},
        {"countdown, latest", state(Phase::countdown, false, true, true), E{false, false, false, false, true},
         {status, separator, {TrayItem::cancelCountdown}, show, open, separator, quit}},
        {"starting", state(Phase::starting, false, true, true), E{false, false, false, false, true},
         {status, separator, show, open, separator, quit}},
        {"recording, latest", state(Phase::recording, false, true, true), E{false, true, true, false, true},
         {status, separator, {TrayItem::stop}, {TrayItem::pause}, show, open, separator, quit}},
        {"paused", state(Phase::paused, false, true, true), E{false, true, true, false, true},
         {status, separator, {TrayItem::stop}, {TrayItem::resume}, show, open, separator, quit}},
        {"saving, no permission", state(Phase::saving, false, true, false), E{false, false, false, false, true},
         {status, separator, show, open, {TrayItem::openPermissions}, separator, quit}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shell::recordMenuEnabled(c.state), c.record) << c.name;
        EXPECT_EQ(shell::trayMenu(c.state), c.tray) << c.name;
    }
}

// One recording from the "录制" menu through every phase, stopped from the tray; the menus
// are looked at in each phase and their commands tried.
// One answer to "may this happen now", whoever asks: the remote verbs act exactly where the
// "录制" menu and the tray offer the action (the keys trigger the menu's actions).
TEST(ShellTexts, RemoteVerbsMenuAndTrayAllowTheSameActions)
{
    struct Allowed {
        bool start, save, end, pause, resume;  // `end`: a remote stop withdraws or saves
        bool startNow = false;                 // a schedule is started before its time
        bool cancel = false;                   // a schedule or a countdown is withdrawn
    };
    struct Case {
        const char* name;
        Phase phase;
        bool startTask;
        Allowed allowed;
    };
    const Case cases[] = {
        {"idle", Phase::idle, false, {true, false, false, false, false}},
        {"idle, start task", Phase::idle, true, {false, false, true, false, false}},
        {"scheduled", Phase::scheduled, true, {false, false, true, false, false, true, true}},
        {"countdown", Phase::countdown, true, {false, false, true, false, false, false, true}},
        {"starting", Phase::starting, true, {false, false, true, false, false}},
        {"recording", Phase::recording, false, {false, true, true, true, false}},
        {"paused", Phase::paused, false, {false, true, true, false, true}},
        {"saving", Phase::saving, false, {false, false, false, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RecordingSession session(c.phase, c.startTask);
        std::vector<std::string> acted;
        const remote::Actions actions{.start = [&] { acted.push_back("start"); },
                                      .startNow = [&] { acted.push_back("start now"); },
                                      .stop = [&] { acted.push_back("stop"); },
                                      .pause = [&] { acted.push_back("pause"); },
                                      .resume = [&] { acted.push_back("resume"); }};
        const auto acts = [&](remote::Command command) {
            acted.clear();
            remote::perform(command, session, actions);
            return acted;
        };
        using V = std::vector<std::string>;
        EXPECT_EQ(acts(remote::Command::start), c.allowed.start ? V{"start"} : c.allowed.startNow ? V{"start now"} : V{});
        EXPECT_EQ(acts(remote::Command::cancel), c.allowed.cancel ? V{"stop"} : V{});
        EXPECT_EQ(acts(remote::Command::stop), c.allowed.end ? V{"stop"} : V{});
        EXPECT_EQ(acts(remote::Command::pause), c.allowed.pause ? V{"pause"} : V{});
        EXPECT_EQ(acts(remote::Command::resume), c.allowed.resume ? V{"resume"} : V{});
        EXPECT_EQ(acts(remote::Command::toggle), c.allowed.start ? V{"start"} : c.allowed.end ? V{"stop"} : V{});

        ShellState state;
        state.phase = c.phase;
        state.startTask = c.startTask;
        const shell::RecordMenuEnabled menu = shell::recordMenuEnabled(state);
        EXPECT_EQ(menu.start, c.allowed.start);
        EXPECT_EQ(menu.stop, c.allowed.save);
        EXPECT_EQ(menu.pause, c.allowed.pause || c.allowed.resume);
        const auto tray = shell::trayMenu(state);
        const auto offers = [&](TrayItem item) {
            return std::any_of(tray.begin(), tray.end(), [&](const auto& e) { return e.item == item && e.enabled; });
        };
        EXPECT_EQ(offers(TrayItem::start), c.allowed.start);
        EXPECT_EQ(offers(TrayItem::stop), c.allowed.save);
        EXPECT_EQ(offers(TrayItem::pause), c.allowed.pause);
        EXPECT_EQ(offers(TrayItem::resume), c.allowed.resume);
        EXPECT_EQ(offers(TrayItem::cancelSchedule), c.allowed.startNow);
    }
}

// The footer's "定时" panel sets the timing; with a start time the record button schedules,
// and the window and the tray say when the recording starts until it does, by itself.
TEST_F(ShellTest, AScheduleShowsInTheWindowAndTheTrayUntilItStartsByItself)
{
    AppDelegate& app = makeShell();
    ASSERT_NE(app.mainWindow(), nullptr);
    QWidget& window = *app.mainWindow();
    auto* button = window.findChild<ui::ActionButton*>(QStringLiteral("actionButton"));
    auto* timing = window.findChild<ui::FlatButton*>(QStringLiteral("timing"));
    auto* notice = window.findChild<ui::ElidedLabel*>(QStringLiteral("notice"));
    const auto* pill = window.findChild<ui::StatusPill*>(QStringLiteral("statusPill"));
    ASSERT_TRUE(button && timing && notice && pill);
    const auto render = [&] {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents();
    };

    // The panel, as the user sets it: a start time and a length.
    timing->click();
    auto* panel = window.findChild<ui::TimingPanel*>(QStringLiteral("timingPanel"));
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(panel->isVisible());
    panel->findChild<ui::SegmentedControl*>(QStringLiteral("timingStart"))->choose(1);
    panel->findChild<QTimeEdit*>(QStringLiteral("timingStartAt"))->setTime(QTime(7, 5));
    panel->findChild<ui::SegmentedControl*>(QStringLiteral("timingStop"))->choose(1);
    panel->findChild<QTimeEdit*>(QStringLiteral("timingLength"))->setTime(QTime(1, 30));
    EXPECT_EQ(recorder->timing().start, PlannedTime::timeOfDay(7, 5));
    EXPECT_EQ(recorder->timing().stop, RecordingTiming::Stop::afterLength);
    EXPECT_EQ(recorder->timing().length, 90min);
    render();
    EXPECT_EQ(timing->text(), QString::fromUtf8("定时 · 07:05 开始 · 录 1 小时 30 分"));
    EXPECT_EQ(button->text(), QString::fromUtf8("开始定时"));
    panel->hide();

    // A few seconds away, for the test's sake; stopped by hand.
    RecordingTiming soon;
    soon.start = PlannedTime::moment(clock.now() + 4s);
    recorder->setTiming(soon);
    button->click();
    ASSERT_TRUE(runUntil([&] { return recorder->phase() == Phase::scheduled; }));
    render();
    EXPECT_EQ(button->text(), QString::fromUtf8("取消定时"));
    EXPECT_FALSE(timing->isVisible()) << "the timing is not changed while it runs";
    EXPECT_TRUE(pill->text().startsWith(QString::fromUtf8("已定时 · 还有 00:00:0"))) << pill->text().toStdString();
    const std::string startsAt = texts::scheduledNotice(*soon.start->exact, clock.now());
    EXPECT_TRUE(notice->text().startsWith(QString::fromStdString(startsAt + " · 还有 00:00:0"))) << notice->text().toStdString();
    ShellView view = viewOf(app);
    EXPECT_EQ(view.tray, trayOf({"取消定时"}));
    EXPECT_TRUE(view.status.starts_with("Tarvo录屏 · " + startsAt + " · 还有 00:00:0")) << view.status;
    EXPECT_TRUE(view.tooltip.starts_with("还有 00:00:0")) << view.tooltip;
    EXPECT_TRUE(filesIn(folder).empty());

    ASSERT_TRUE(runUntil([&] { return recorder->phase() == Phase::recording; }, 15s));
    app.tray().action(TrayItem::stop)->trigger();
    ASSERT_TRUE(settles());
    ASSERT_TRUE(recorder->latest()) << recorder->error().value_or("(no error)");
    EXPECT_EQ(filesIn(folder).size(), 1u);
}

TEST_F(ShellTest, MenusAndTrayFollowEveryPhase)
{
    AppDelegate& app = makeShell();
    RecordMenu& menu = app.recordMenu();

    // The menu bar of the window: the "录制" menu, its order and shortcuts.
    ASSERT_NE(app.mainWindow(), nullptr);
    QMenu* record = nullptr;
    for (QAction* action : app.mainWindow()->menuBar()->actions()) {
        if (action->text() == QString::fromUtf8("录制"))
            record = action->menu();
    }
    ASSERT_NE(record, nullptr);
    std::vector<std::string> items;
    for (QAction* action : record->actions())
        items.push_back(action->isSeparator() ? "—" : utf8(action->text() + ' ' + action->shortcut().toString()));
    EXPECT_EQ(items, (std::vector<std::string>{"开始录制 Ctrl+Shift+R", "停止并保存 Ctrl+Shift+S", "暂停录制 Ctrl+Shift+P", "—",
                                               "在文件管理器中显示最近录屏 ", "打开保存目录 Ctrl+O"}));

    ShellView view = viewOf(app);
    EXPECT_EQ(view.recordEnabled, (std::vector<std::string>{"开始录制", "打开保存目录"}));
    EXPECT_EQ(view.tray, trayOf({"开始录制"}));
    EXPECT_EQ(view.status, "Tarvo录屏 · 准备就绪");
    EXPECT_EQ(view.tooltip, "Tarvo录屏");
    EXPECT_FALSE(view.recordingSymbol);

    // While sources load, neither menu starts.
    auto loading = recorder->loadSources();
    view = viewOf(app);
    EXPECT_EQ(view.recordEnabled, (std::vector<std::string>{"打开保存目录"}));
    EXPECT_EQ(view.tray, trayOf({"开始录制 [off]"}));
    ASSERT_TRUE(runUntil([&] { return loading.isReady(); }));

    menu.start().trigger();
    ASSERT_TRUE(runUntil([&] { return recorder->phase() == Phase::countdown; }));
    EXPECT_EQ(recorder->countdown(), 3);
    view = viewOf(app);
    EXPECT_EQ(view.recordEnabled, (std::vector<std::string>{"打开保存目录"}));
    EXPECT_EQ(view.tray, trayOf({"取消倒计时"}));
    EXPECT_EQ(view.status, "Tarvo录屏 · 倒计时 3 秒");
    EXPECT_EQ(view.tooltip, "3");
    // Ctrl+Shift+S does nothing before the recording runs.
    menu.stop().trigger();
    EXPECT_EQ(recorder->phase(), Phase::countdown);

    ASSERT_TRUE(runUntil([&] { return recorder->phase() == Phase::starting; }, 10s));
    view = viewOf(app);
    EXPECT_EQ(view.recordEnabled, (std::vector<std::string>{"打开保存目录"}));
    EXPECT_EQ(view.tray, trayOf({}));
    EXPECT_EQ(view.status, "Tarvo录屏 · 正在启动\u2026");
    EXPECT_EQ(view.tooltip, "Tarvo录屏");
    EXPECT_FALSE(view.recordingSymbol);

    ASSERT_TRUE(runUntil([&] { return recorder->phase() == Phase::recording; }));
    view = viewOf(app);
    EXPECT_EQ(view.recordEnabled, (std::vector<std::string>{"停止并保存", "暂停录制", "打开保存目录"}));
    EXPECT_EQ(view.tray, trayOf({"停止并保存", "暂停录制"}));
    EXPECT_TRUE(view.recordingSymbol);
    // The clock and the file size reach the status line and the tooltip as they change.
    ASSERT_TRUE(runUntil([&] { return recorder->clockText() == "00:00:01" && !recorder->liveFileSizeText().empty(); }));
    view = viewOf(app);
    EXPECT_EQ(view.status, "Tarvo录屏 · 正在录制 00:00:01 · " + recorder->liveFileSizeText());
    EXPECT_EQ(view.tooltip, "00:00:01");

    // Paused from the tray: the clock stands still, the menus offer the resume.
    app.tray().action(TrayItem::pause)->trigger();
    ASSERT_TRUE(recorder->paused());
    const std::string pausedClock = recorder->clockText();
    view = viewOf(app);
    EXPECT_EQ(view.tray, trayOf({"停止并保存", "继续录制"}));
    EXPECT_EQ(menu.pause().text(), QString::fromUtf8("继续录制"));
    EXPECT_TRUE(view.pausedSymbol);
    EXPECT_EQ(view.tooltip, "已暂停 " + pausedClock);
    EXPECT_EQ(recorder->notice(), "已暂停 · " + pausedClock);
    EXPECT_FALSE(runUntil([&] { return recorder->clockText() != pausedClock; }, 1500ms)) << "the clock stands still";
    // Resumed with Ctrl+Shift+P.
    menu.pause().trigger();
    EXPECT_FALSE(recorder->paused());
    view = viewOf(app);
    EXPECT_EQ(view.tray, trayOf({"停止并保存", "暂停录制"}));
    EXPECT_TRUE(view.recordingSymbol);

    app.tray().action(TrayItem::stop)->trigger();
    ASSERT_EQ(recorder->phase(), Phase::saving);
    view = viewOf(app);
    EXPECT_EQ(view.recordEnabled, (std::vector<std::string>{"打开保存目录"}));
    EXPECT_EQ(view.tray, trayOf({}));
    EXPECT_EQ(view.status, "Tarvo录屏 · 正在保存\u2026");
    EXPECT_EQ(view.tooltip, "保存中");
    EXPECT_FALSE(view.recordingSymbol);

    ASSERT_TRUE(settles());
    ASSERT_TRUE(recorder->latest());
    view = viewOf(app);
    EXPECT_EQ(view.recordEnabled, (std::vector<std::string>{"开始录制", "在文件管理器中显示最近录屏", "打开保存目录"}));
    EXPECT_EQ(view.tray, trayOf({"开始录制", "在文件管理器中显示最近录屏"}));
    EXPECT_EQ(view.status, "Tarvo录屏 · 准备就绪");

    // The commands reach the desktop.
    menu.revealLatest().trigger();
    app.tray().action(TrayItem::revealLatest)->trigger();
    ASSERT_EQ(workspace.revealed.size(), 2u);
    EXPECT_EQ(workspace.revealed[1], std::vector<fs::path>{*recorder->latest()});
    menu.openFolder().trigger();
    app.tray().action(TrayItem::openFolder)->trigger();
    EXPECT_EQ(workspace.opened, (std::vector<fs::path>{folder, folder}));
    EXPECT_EQ(exits.size(), 0u);
}

TEST_F(ShellTest, TrayCancelsTheCountdownAndOffersThePermissionSettings)
{
    capture.permission = false;
    AppDelegate& app = makeShell();
    EXPECT_EQ(viewOf(app).tray, trayOf({"开始录制"}, {"打开录屏权限设置…"}));
    app.tray().action(TrayItem::openPermissions)->trigger();
    EXPECT_EQ(workspace.privacySettingsOpened, 1);

    capture.permission = true;
    app.tray().action(TrayItem::start)->trigger();
    ASSERT_TRUE(runUntil([&] { return recorder->phase() == Phase::countdown; }));
    app.tray().action(TrayItem::cancelCountdown)->trigger();
    EXPECT_EQ(recorder->phase(), Phase::idle);
    EXPECT_TRUE(settles());
    EXPECT_TRUE(filesIn(folder).empty());
}

// Each phase answers a quit as the rule says; the exit is looked at the moment it happens.
TEST_F(ShellTest, QuitRuleInEveryPhase)
{
    makeRecorder();
    const auto bringTo = [&](Phase phase) {
        switch (phase) {
        case Phase::idle:
            return true;
        case Phase::countdown:
            recorder->setCountdownEnabled(true);
            recorder->start();
            return runUntil([&] { return recorder->phase() == Phase::countdown; });
        case Phase::scheduled:
        {
            RecordingTiming inAnHour;
            inAnHour.start = PlannedTime::moment(std::chrono::system_clock::now() + 1h);
            recorder->setTiming(inAnHour);
            recorder->start();
            return runUntil([&] { return recorder->phase() == Phase::scheduled; });
        }
        case Phase::starting:
            recorder->setCountdownEnabled(false);
            recorder->start();
            return runUntil([&] { return recorder->phase() == Phase::starting; });
        case Phase::recording:
            return bool(startRecording()) && runUntil([&] { return recorder->elapsed() >= 1.0; });
        case Phase::paused:
            if (!startRecording() || !runUntil([&] { return recorder->elapsed() >= 1.0; }))
                return false;
            recorder->pause();
            return recorder->phase() == Phase::paused;
        case Phase::saving:
            if (!startRecording() || !runUntil([&] { return recorder->elapsed() >= 1.0; }))
                return false;
            recorder->stop();
            return recorder->phase() == Phase::saving;
        }
        return false;
    };
    struct Case {
        Phase phase;
        bool atOnce;     // the exit comes inside the quit request
        bool makesFile;  // a finished movie exists at the exit
    };
    // A countdown is cancelled at once; the exit waits until what it prepared is let go of.
    for (const Case c : {Case{Phase::idle, true, false}, Case{Phase::scheduled, true, false}, Case{Phase::countdown, false, false},
                         Case{Phase::starting, false, false}, Case{Phase::recording, false, true},
                         Case{Phase::paused, false, true}, Case{Phase::saving, false, true}}) {
        SCOPED_TRACE(::testing::PrintToString(c.phase));
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        exits.clear();
        makeShell();
        ASSERT_TRUE(bringTo(c.phase));

        shell->requestQuit();
        EXPECT_EQ(exits.size(), c.atOnce ? 1u : 0u);
        ASSERT_TRUE(runUntil([&] { return !exits.empty(); }));
        shell->requestQuit();  // asked again: the first quit stands
        runFor(50ms);
        ASSERT_EQ(exits.size(), 1u);
        EXPECT_EQ(exits[0].phase, Phase::idle);
        EXPECT_FALSE(recorder->hasStartTask());
        if (c.makesFile) {
            ASSERT_EQ(exits[0].files.size(), 1u);
            EXPECT_GT(exits[0].movie.durationSeconds, 0.9);
            EXPECT_GT(exits[0].movie.videoFrames, 0);
        } else {
            EXPECT_TRUE(exits[0].files.empty());
        }
        EXPECT_FALSE(recorder->error()) << *recorder->error();
    }
}

// The tray's "退出Tarvo录屏", Ctrl+Q, Qt's own quit and the session manager's "die" (both a
// quit event), and closing the window where there is no tray: all wait for the file.
TEST_F(ShellTest, EveryWayToQuitFinishesTheRecordingFirst)
{
    struct Way {
        const char* name;
        std::function<void(AppDelegate&)> quit;
    };
    const Way ways[] = {
        {"tray", [](AppDelegate& app) { app.tray().action(TrayItem::quit)->trigger(); }},
        {"Ctrl+Q",
         [](AppDelegate& app) {
             EXPECT_EQ(app.recordMenu().quit().shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
             app.recordMenu().quit().trigger();
         }},
        {"QCoreApplication::quit",
         [this](AppDelegate&) {
             // Qt's quit() acts only inside the application's event loop.
             exitLoopAtTermination = true;
             QTimer::singleShot(0, [] { QCoreApplication::quit(); });
             QTimer deadline;
             deadline.callOnTimeout([] { QCoreApplication::exit(1); });
             deadline.start(kPatience);
             QCoreApplication::exec();
             exitLoopAtTermination = false;
         }},
        {"quit event",
         [](AppDelegate&) {
             QEvent quit(QEvent::Quit);
             QCoreApplication::sendEvent(QCoreApplication::instance(), &quit);
         }},
        {"closing the window without a tray", [](AppDelegate& app) { closeWindow(*app.mainWindow()); }},
    };
    makeRecorder();
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        if (std::string(way.name).starts_with("closing") && QSystemTrayIcon::isSystemTrayAvailable())
            continue;  // with a tray, closing the window does not quit (tested below)
        exits.clear();
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        makeShell();
        ASSERT_TRUE(startRecording());
        ASSERT_TRUE(runUntil([&] { return recorder->elapsed() >= 1.0; }));

        way.quit(*shell);
        ASSERT_TRUE(runUntil([&] { return !exits.empty(); }));
        runFor(50ms);
        ASSERT_EQ(exits.size(), 1u);
        EXPECT_EQ(exits[0].phase, Phase::idle);
        ASSERT_EQ(exits[0].files.size(), 1u);
        EXPECT_GT(exits[0].movie.durationSeconds, 0.9);
    }
}

// The desktop session saves before it ends: the recording is finished while it waits, the
// application keeps running, and the session's "die" then quits at once.
TEST_F(ShellTest, SessionSaveFinishesTheRecordingAndTheEndQuits)
{
    AppDelegate& app = makeShell();
    ASSERT_TRUE(startRecording());
    ASSERT_TRUE(runUntil([&] { return recorder->elapsed() >= 1.0; }));

    app.finishRecording();
    EXPECT_EQ(recorder->phase(), Phase::idle);
    const auto files = filesIn(folder);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_GT(readMovie(folder / files.front()).durationSeconds, 0.9);
    EXPECT_TRUE(exits.empty());
    EXPECT_FALSE(app.quitPending());

    QEvent die(QEvent::Quit);
    QCoreApplication::sendEvent(QCoreApplication::instance(), &die);
    EXPECT_EQ(exits.size(), 1u);
}

TEST_F(ShellTest, ShowWindowRestoresAMinimisedWindow)
{
    AppDelegate& app = makeShell();
    MainWindow* window = app.mainWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), QString::fromUtf8("Tarvo录屏"));
    EXPECT_TRUE(window->isVisible());

    window->showMinimized();
    ASSERT_TRUE(runUntil([&] { return window->isMinimized(); }));
    app.showWindow();
    EXPECT_EQ(app.mainWindow(), window);
    EXPECT_FALSE(window->isMinimized());
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(QApplication::topLevelWidgets().count(window), 1);
}

// With a tray, closing the window leaves the application running; "显示主窗口" opens a new
// window on the same recorder, with its menus.
TEST_F(ShellTest, ClosedWindowComesBackFromTheTray)
{
    Tray tray;
    if (!tray.available())
        GTEST_SKIP() << "needs a system tray (trayer) on the test display";
    AppDelegate& app = makeShell();
    QPointer<MainWindow> first = app.mainWindow();
    ASSERT_TRUE(first);
    closeWindow(*first);
    ASSERT_TRUE(first.isNull());
    EXPECT_EQ(app.mainWindow(), nullptr);
    runFor(100ms);
    EXPECT_TRUE(exits.empty());
    EXPECT_FALSE(app.quitPending());
    EXPECT_TRUE(app.tray().icon().isVisible());

    app.tray().action(TrayItem::showWindow)->trigger();
    MainWindow* second = app.mainWindow();
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(second->isVisible());
    EXPECT_EQ(second->windowTitle(), QString::fromUtf8("Tarvo录屏"));
    EXPECT_EQ(second->menuBar()->actions().size(), 2);  // the application menu and "录制"

    // The menus of the new window act on the same recorder.
    app.recordMenu().start().trigger();
    EXPECT_TRUE(recorder->hasStartTask());
    recorder->cancelCountdown();
}

}  // namespace
}  // namespace tarvo::test
