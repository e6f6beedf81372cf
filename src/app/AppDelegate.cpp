#include "app/AppDelegate.h"

#include "session/Recorder.h"
#include "ui/Footer.h"
#include "ui/MainView.h"
#include "ui/MainWindow.h"

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QSystemTrayIcon>

#include <memory>

namespace tarvo {

AppDelegate::AppDelegate(Recorder& recorder, FolderPanel& folderPanel, std::function<void()> terminate,
                         QObject* parent)
    : QObject(parent),
      recorder_(recorder),
      folderPanel_(folderPanel),
      terminate_(terminate ? std::move(terminate) : [] { QCoreApplication::exit(0); }),
      menu_(recorder),
      tray_(recorder),
      shown_(shell::ShellState::of(recorder))
{
    // The application lives on in the tray when its window closes; quitting is the user's
    // choice, and it goes through the quit rule.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    QCoreApplication::instance()->installEventFilter(this);
    connect(&recorder_, &Recorder::changed, this, &AppDelegate::refresh);
    connect(&menu_, &RecordMenu::quitRequested, this, &AppDelegate::requestQuit);
    connect(&tray_, &TrayIcon::quitRequested, this, &AppDelegate::requestQuit);
    connect(&tray_, &TrayIcon::showWindowRequested, this, [this] { showWindow(); });
}

AppDelegate::~AppDelegate()
{
    if (window_) {
        window_->disconnect(this);  // its end here is no user's close
        delete window_.data();
    }
}

void AppDelegate::launch()
{
    // Recordings a crash left behind are finished before anything else is recorded.
    recorder_.repairInterruptedRecordings();
    tellStopWays();
    showWindow();
}

MainWindow* AppDelegate::mainWindow() const { return window_; }

void AppDelegate::requestQuit()
{
    if (quitPending_)
        return;
    quitPending_ = true;
    // The recorder applies the rule: it confirms at once when idle (dropping a start task
    // still looking for its source) and in a countdown (cancelled first, so no file is
    // made); otherwise once it is idle again, after the file is finished or the start
    // abandoned. No time limit: the quit waits as long as finishing the file takes.
    QPointer<AppDelegate> self(this);
    recorder_.requestStopForTermination([self] {
        if (!self)
            return;
        emit self->quitConfirmed();
        self->terminate_();
    });
}

void AppDelegate::finishRecording()
{
    // Shared with the waiter: the loop can also end by QCoreApplication::exit(), and the
    // recorder may then call the waiter after this function has returned.
    auto finished = std::make_shared<bool>(false);
    QEventLoop loop;
    QPointer<QEventLoop> waiting(&loop);
    recorder_.requestStopForTermination([finished, waiting] {
        *finished = true;
        if (waiting)
            waiting->quit();
    });
    if (!*finished)
        loop.exec();
}

void AppDelegate::showWindow(const QString& activationToken)
{
    QWidget* found = nullptr;
    if (window_ && window_->awayForCapture()) {
        // Hidden for a display recording (Wayland): it is still this application's window.
        window_->comeBack();
        found = window_;
    }
    const QString title = QString::fromUtf8(MainWindow::kTitle);
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        // A closed window stays hidden until it is deleted: it no longer counts. A minimised
        // one is still visible.
        if (found)
            break;
        if (widget->windowTitle() == title && !widget->isHidden())
            found = widget;
    }
    if (!found)
        found = &openMainWindow();
    if (found->isMinimized())
        found->setWindowState(found->windowState() & ~Qt::WindowMinimized);
    found->show();
    found->raise();
    // A Wayland desktop raises a window only for the launcher's token, which the second
    // launch passed on; Qt's Wayland platform activates with the token in this variable and
    // clears it.
    if (!activationToken.isEmpty() && QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
        qputenv("XDG_ACTIVATION_TOKEN", activationToken.toUtf8());
    found->activateWindow();
}

void AppDelegate::setShortcutsEverywhere()
{
    stopWays_.keysEverywhere = true;
    tellStopWays();
}

void AppDelegate::tellStopWays()
{
    // A tray may come or go while the application runs (X11's is a program of its own).
    stopWays_.tray = QSystemTrayIcon::isSystemTrayAvailable();
    // Where the desktop's own dialog chooses (a portal), its screen cast shows its own "stop
    // sharing" (GNOME's top bar, KDE's tray).
    stopWays_.sharingIndicator = recorder_.desktopChoosesSource();
    recorder_.setRecordingNotice(ui::texts::recordingNotice(stopWays_));
    if (window_)
        window_->view().footer().setStopWays(stopWays_);
}

MainWindow& AppDelegate::openMainWindow()
{
    auto* window = new MainWindow(recorder_, folderPanel_);
    // Closing ends this window only; showWindow() makes a new one on the same recorder.
    window->setAttribute(Qt::WA_DeleteOnClose);
    menu_.install(*window);
    window->view().footer().setStopWays(stopWays_);
    connect(window, &QObject::destroyed, this, [this](QObject* gone) { windowClosed(gone); });
    window_ = window;
    windowObject_ = window;
    return *window;
}

void AppDelegate::windowClosed(QObject* gone)
{
    // A widget announces its end before its guards are cleared: compare identities only.
    if (gone == windowObject_) {
        windowObject_ = nullptr;
        window_.clear();
    }
    if (windowObject_ || quitPending_)
        return;
    // With no tray there is nothing left to bring the window back or to quit with: the
    // process would run on unseen, perhaps still recording. Closing the window then quits,
    // through the quit rule, so a recording is saved first.
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        requestQuit();
}

void AppDelegate::refresh()
{
    // The recorder publishes every field assignment; the menus change only with what they show.
    auto state = shell::ShellState::of(recorder_);
    if (state == shown_)
        return;
    shown_ = std::move(state);
    menu_.update(shown_);
    tray_.update(shown_);
    if (recorder_.phase() == Phase::idle)
        tellStopWays();
}

bool AppDelegate::eventFilter(QObject* watched, QEvent* event)
{
    // QCoreApplication::quit() and the session manager's "die" both arrive as this event; Qt
    // would end the event loop at once, so it takes the quit rule instead. The final exit
    // (QCoreApplication::exit) sends no such event.
    if (event->type() == QEvent::Quit && watched == QCoreApplication::instance()) {
        requestQuit();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace tarvo
