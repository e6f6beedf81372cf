#include "app/TrayIcon.h"

#include "session/Recorder.h"
#include "ui/Icons.h"

#include <QCursor>
#include <QGuiApplication>

namespace tarvo {

using shell::TrayItem;

TrayIcon::TrayIcon(Recorder& recorder, QObject* parent)
    : QObject(parent),
      recorder_(recorder),
      // Idle: the application's own icon once installed; recording: the theme's record symbol.
      idleIcon_(ui::themedIcon("tarvo-capture", "tray-idle")),
      recordingIcon_(ui::themedIcon("media-record", "tray-recording")),
      pausedIcon_(ui::themedIcon("media-playback-pause", "tray-paused"))
{
    for (const TrayItem item : shell::allTrayItems()) {
        QAction* action = item == TrayItem::separator ? menu_.addSeparator()
                                                       : menu_.addAction(QString::fromUtf8(shell::trayItemText(item)));
        if (item != TrayItem::status && item != TrayItem::separator)
            connect(action, &QAction::triggered, this, [this, item] { trigger(item); });
        actions_.emplace_back(item, action);
    }
    icon_.setIcon(idleIcon_);
    icon_.setContextMenu(&menu_);
    // The tray menu is the icon's whole interface: a plain click opens it too, as a pull-down.
    connect(&icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger)
            menu_.popup(QCursor::pos());
    });
    update(shell::ShellState::of(recorder_));
    // Qt's X11 icon waits for a tray to appear. Elsewhere only a tray that is there now (a
    // StatusNotifierItem host) ever shows it, and showing it anyway sets Qt waiting for an
    // X11 tray that cannot come, with a warning on standard error at every start.
    if (QGuiApplication::platformName() == QLatin1String("xcb") || QSystemTrayIcon::isSystemTrayAvailable())
        icon_.show();
}

QAction* TrayIcon::action(TrayItem item) const
{
    for (const auto& [shown, action] : actions_) {
        if (shown == item)
            return action;
    }
    return nullptr;
}

void TrayIcon::update(const shell::ShellState& state)
{
    const auto entries = shell::trayMenu(state);
    // Every slot holds one action; a separator slot matches the next separator entry.
    auto next = entries.begin();
    for (const auto& [item, action] : actions_) {
        const bool present = next != entries.end() && next->item == item;
        action->setVisible(present);
        if (present) {
            action->setEnabled(next->enabled);
            ++next;
        }
    }
    action(TrayItem::status)->setText(QString::fromUtf8(shell::menuStatusTitle(state)));

    if (const auto symbol = shell::traySymbol(state); symbol != symbol_) {
        symbol_ = symbol;
        icon_.setIcon(symbol == shell::TraySymbol::recording ? recordingIcon_
                      : symbol == shell::TraySymbol::paused  ? pausedIcon_
                                                             : idleIcon_);
    }
    // Qt's tray has no text beside the icon (an XEmbed tray shows only the icon, and Qt sets no
    // title on a StatusNotifierItem), so the label goes into the tooltip; with no label the
    // tooltip names the application.
    const std::string label = shell::trayLabel(state);
    icon_.setToolTip(QString::fromUtf8(label.empty() ? shell::kAppName : label));
}

void TrayIcon::trigger(TrayItem item)
{
    switch (item) {
    case TrayItem::stop:
        recorder_.stop();  // runs on as its own task
        return;
    case TrayItem::pause:
    case TrayItem::resume:
        recorder_.togglePause();
        return;
    case TrayItem::cancelCountdown:
    case TrayItem::cancelSchedule:
        recorder_.cancelCountdown();
        return;
    case TrayItem::start:
        recorder_.start();
        return;
    case TrayItem::revealLatest:
        recorder_.revealLatest();
        return;
    case TrayItem::showWindow:
        emit showWindowRequested();
        return;
    case TrayItem::openFolder:
        recorder_.openFolder();
        return;
    case TrayItem::openPermissions:
        recorder_.openPermissions();
        return;
    case TrayItem::quit:
        emit quitRequested();
        return;
    case TrayItem::status:
    case TrayItem::separator:
        return;
    }
}

}  // namespace tarvo
