#include "app/AppDelegate.h"
#include "app/AppServices.h"
#include "app/CommandLine.h"
#include "app/ControlService.h"
#include "app/DisplayFallback.h"
#include "app/FinishAtExit.h"
#include "app/GlobalKeys.h"
#include "app/ProcessSignals.h"
#include "app/RecordingNotifier.h"
#include "app/SelfTestLauncher.h"
#include "app/SingleInstance.h"
#include "platform/desktop/DBusNotifications.h"
#include "session/Recorder.h"
#include "ui/Icons.h"
#include "ui/Theme.h"
#include "ui/MainWindow.h"

#include <QApplication>
#include <QSessionManager>

#include <chrono>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace {

// Qt has taken out the options it understands; what is left must be ours. The self-test is a
// check of this build and runs whatever options come with it. The status to end with, or 0.
int refuseLeftoverArguments(int argc, char** argv, bool selfTest)
{
    std::vector<std::string> remaining;
    for (int i = 1; i < argc; ++i)
        remaining.emplace_back(argv[i]);
    return selfTest ? 0 : tarvo::cli::refuseWindowArguments(remaining);
}

// The names the settings, the desktop entry and the window manager know the application by.
void setApplicationIdentity()
{
    QCoreApplication::setOrganizationName(QStringLiteral("tarvo-capture"));
    QCoreApplication::setApplicationName(QStringLiteral("tarvo-capture"));
    QGuiApplication::setDesktopFileName(QStringLiteral("tarvo-capture"));
    QApplication::setWindowIcon(tarvo::ui::themedIcon("tarvo-capture", "tarvo-capture-app"));
    // Where the desktop draws no title bars (GNOME on Wayland), Qt draws its own in the colours
    // of the application's palette: the dark one, so the title bar fits the window.
    if (QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
        QApplication::setPalette(tarvo::ui::theme::palette());
}

// A second launch brings the running instance's window forward instead of starting a second
// recorder. The status this launch ends with, or none when it is the first.
std::optional<int> claimOnlyInstance(tarvo::SingleInstance& instance)
{
    // The launcher's token is for the window that will be raised: the running one's.
    switch (instance.claim(std::chrono::seconds(5), qEnvironmentVariable("XDG_ACTIVATION_TOKEN"))) {
    case tarvo::SingleInstance::Claim::first:
        break;
    case tarvo::SingleInstance::Claim::handedOver:
        return 0;
    case tarvo::SingleInstance::Claim::noAnswer:
        std::fputs("tarvo-capture: Tarvo录屏已在运行，但没有响应。\n", stderr);
        return 1;
    }
    return std::nullopt;
}

// Quit and pause asked from outside the window reach the quit rule and the recorder.
void connectOutsideRequests(QApplication& app, tarvo::ProcessSignals& processSignals, tarvo::AppDelegate& delegate,
                            tarvo::Recorder& recorder)
{
    // SIGINT, SIGTERM and SIGHUP (a terminal closed, the session's processes ended) quit
    // through the quit rule, like the tray and Ctrl+Q; SIGUSR2 pauses or resumes.
    QObject::connect(&processSignals, &tarvo::ProcessSignals::quitRequested, &delegate, &tarvo::AppDelegate::requestQuit);
    QObject::connect(&processSignals, &tarvo::ProcessSignals::pauseToggleRequested, &recorder,
                     &tarvo::Recorder::togglePause);

    // The desktop session ending, on X11 through the session manager (XSMP): it first asks
    // every client to save, and waits for the answer; that is when a recording under way is
    // finished. Its "die" then comes as a quit event, which the delegate routes through the
    // quit rule. Qt does not say whether a save is for the session's end or a checkpoint, so
    // the save only finishes the file and leaves the application running.
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &delegate,
                     [&delegate](QSessionManager&) { delegate.finishRecording(); });
}

// The recorder, its window and tray, and all that reaches it from outside, until the
// application quits; `instance` is none for the self-test.
int runRecorder(QApplication& app, tarvo::SingleInstance* instance, bool selfTest)
{
    tarvo::AppServices services;
    tarvo::Recorder recorder(services.recorderServices());
    tarvo::AppDelegate delegate(recorder, services.folderPanel());
    if (instance)
        QObject::connect(instance, &tarvo::SingleInstance::reopenRequested, &delegate,
                         [&delegate](const QString& token) { delegate.showWindow(token); });

    // A recording that ends out of the window's sight, or not by the user's stop, is told by the
    // desktop's notifications.
    tarvo::DBusNotifications notifications;
    const tarvo::RecordingNotifier notifier(
        recorder, notifications, services.workspace(),
        {.windowOnScreen = [&delegate] { return tarvo::notify::inFront(delegate.mainWindow()); },
         .quitting = [&delegate] { return delegate.quitPending(); }});

    // The command-line verbs and scripts reach this recorder on the session bus; the
    // self-test, run beside any instance, leaves them to it.
    std::optional<tarvo::ControlService> control;
    if (!selfTest)
        control.emplace(recorder, tarvo::remote::recorderActions(recorder), tarvo::ControlService::Claim::takeOver);

    // The recording keys from any program; the self-test leaves them to a running instance.
    std::optional<tarvo::GlobalKeys> globalKeys;
    if (!selfTest)
        globalKeys.emplace(recorder, delegate.recordMenu(), services.globalShortcuts(),
                           [&delegate] { delegate.setShortcutsEverywhere(); });

    tarvo::ProcessSignals processSignals;
    connectOutsideRequests(app, processSignals, delegate, recorder);

    // Lost X server: Qt ends the process with exit(); the recording is finished first.
    const tarvo::FinishAtExit finishAtExit(recorder);

    delegate.launch();
    std::optional<tarvo::SelfTestLauncher> launcher;
    if (selfTest) {
        launcher.emplace();
        launcher->start();
    }
    const int status = app.exec();
    // The loop can end without the quit rule (the self-test's verdict): the recorder goes only
    // once nothing of it runs any more.
    delegate.finishRecording();
    return status;
}

}  // namespace

int main(int argc, char* argv[])
{
    const std::span<char* const> arguments(argv, static_cast<std::size_t>(argc));
    if (tarvo::cli::isCommand(arguments))
        return tarvo::cli::run(argc, argv);
    const bool selfTest = tarvo::SelfTestLauncher::isRequested(arguments);
    // A first word that is no option is a misspelt command, desktop or not.
    if (argc > 1 && argv[1][0] != '-')
        return tarvo::cli::refuseWindowArguments({argv[1]});

    if (!tarvo::chooseQtPlatform(selfTest)) {
        std::fputs("tarvo-capture: 找不到图形桌面（WAYLAND_DISPLAY 和 DISPLAY 都没有设置），无法打开窗口。\n", stderr);
        return 1;
    }
    QApplication app(argc, argv);
    if (const int refused = refuseLeftoverArguments(argc, argv, selfTest))
        return refused;
    setApplicationIdentity();

    // The self-test is a check of this build, run beside any instance.
    std::optional<tarvo::SingleInstance> instance;
    if (!selfTest) {
        instance.emplace();
        if (const std::optional<int> status = claimOnlyInstance(*instance))
            return *status;
    }
    return runRecorder(app, instance ? &*instance : nullptr, selfTest);
}
