#pragma once

#include "app/ShellTexts.h"

#include <QAction>
#include <QObject>

class QMainWindow;

namespace tarvo {

class Recorder;

// The menu bar of the main window: the "录制" menu with its shortcuts, and the application menu
// with the Ctrl+Q quit. The actions live as long as the application; each new main window
// gets menus that show them.
class RecordMenu : public QObject {
    Q_OBJECT

public:
    explicit RecordMenu(Recorder& recorder, QObject* parent = nullptr);

    // Puts the menus into the window's menu bar.
    void install(QMainWindow& window);
    // Enables the items for the recorder's state.
    void update(const shell::ShellState& state);

    QAction& start() { return start_; }
    QAction& stop() { return stop_; }
    QAction& pause() { return pause_; }
    QAction& revealLatest() { return revealLatest_; }
    QAction& openFolder() { return openFolder_; }
    // Only where the desktop's own dialog picks the source and remembers it.
    QAction& chooseSourceAgain() { return chooseSourceAgain_; }
    QAction& quit() { return quit_; }

signals:
    void quitRequested();

private:
    Recorder& recorder_;
    QAction start_;
    QAction stop_;
    QAction pause_;
    QAction revealLatest_;
    QAction openFolder_;
    QAction chooseSourceAgain_;
    QAction quit_;
};

}  // namespace tarvo
