#pragma once

#include "app/RecordMenu.h"
#include "app/ShellTexts.h"
#include "app/TrayIcon.h"
#include "ui/ViewTexts.h"

#include <QObject>
#include <QPointer>

#include <functional>

namespace tarvo {

class FolderPanel;
class MainWindow;
class Recorder;

// The application's life: the main window (opened, brought back, re-opened after a close), the
// menus and the tray, kept in step with the recorder, and the quit rule that every way of
// quitting goes through, so a recording under way is finished before the process ends.
class AppDelegate : public QObject {
    Q_OBJECT

public:
    // `folderPanel` is the dialog the window chooses the recordings' folder in. `terminate`
    // ends the application once a quit is confirmed; by default it leaves the event loop with
    // status 0.
    AppDelegate(Recorder& recorder, FolderPanel& folderPanel, std::function<void()> terminate = {},
                QObject* parent = nullptr);
    ~AppDelegate() override;

    // Opens the main window and brings it to the front.
    void launch();

    // The quit rule. Idle: quits now. Countdown: cancels it (no file is made) and quits now.
    // Starting, recording, saving: the session is stopped, its file finished (or the start
    // abandoned), and the quit follows once the recorder is idle again. A quit once asked
    // always completes; further requests meanwhile change nothing.
    void requestQuit();
    bool quitPending() const { return quitPending_; }

    // Stops a session under way (a countdown is cancelled, a start abandoned, a recording
    // saved) and returns once the recorder is idle with its file finished. For the desktop
    // session's save before it ends, while the session manager waits, and for the end of the
    // event loop by any other path. The application itself keeps running.
    void finishRecording();

    // Brings the main window forward: restored if minimised or hidden for a recording, raised
    // and activated (with the desktop's activation token a launcher gave, if any); opens a new
    // one when it was closed.
    void showWindow(const QString& activationToken = {});

    // The open main window, if any.
    MainWindow* mainWindow() const;
    RecordMenu& recordMenu() { return menu_; }
    // The recording keys work from any program: the window's hint says so from now on.
    void setShortcutsEverywhere();
    TrayIcon& tray() { return tray_; }

signals:
    // The quit was confirmed: the recorder is idle and the application ends now.
    void quitConfirmed();

protected:
    // Quit events (Qt's quit(), the session manager's "die") take the quit rule.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    MainWindow& openMainWindow();
    void refresh();
    void windowClosed(QObject* gone);
    // The window's hint and the recording notice say what the desktop offers now.
    void tellStopWays();

    Recorder& recorder_;
    FolderPanel& folderPanel_;
    std::function<void()> terminate_;
    RecordMenu menu_;
    TrayIcon tray_;
    QPointer<MainWindow> window_;
    const QObject* windowObject_ = nullptr;  // the same window, as its identity
    shell::ShellState shown_;
    bool quitPending_ = false;
    ui::texts::StopWays stopWays_;
};

}  // namespace tarvo
