#pragma once

#include "app/ShellTexts.h"

#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>

#include <utility>
#include <vector>

class QAction;

namespace tarvo {

class Recorder;

// The status icon in the system tray: the record symbol, the session's short state in the
// tooltip, and a menu with the status line and the actions of the current phase.
class TrayIcon : public QObject {
    Q_OBJECT

public:
    explicit TrayIcon(Recorder& recorder, QObject* parent = nullptr);

    void update(const shell::ShellState& state);

    QSystemTrayIcon& icon() { return icon_; }
    QMenu& menu() { return menu_; }
    // The action showing `item` (the first separator for a separator).
    QAction* action(shell::TrayItem item) const;
    // The symbol the icon shows.
    shell::TraySymbol symbol() const { return symbol_; }

signals:
    void showWindowRequested();
    void quitRequested();

private:
    void trigger(shell::TrayItem item);

    Recorder& recorder_;
    QIcon idleIcon_;
    QIcon recordingIcon_;
    QIcon pausedIcon_;
    shell::TraySymbol symbol_ = shell::TraySymbol::idle;
    QMenu menu_;
    std::vector<std::pair<shell::TrayItem, QAction*>> actions_;  // owned by menu_
    QSystemTrayIcon icon_;  // after the menu it shows, so it goes first
};

}  // namespace tarvo
