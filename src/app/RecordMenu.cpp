/*
 * Holds the actions behind the window's menus and ties them to calls on the Recorder, except the
 * quit, which is passed on as quitRequested(). The actions are made once, and install() puts the
 * same ones into a window's menu bar. update() decides which can be chosen and what the pause item
 * says; the constructor calls it once, and later state changes need a new call.
 */
#include "app/RecordMenu.h"

#include "session/Recorder.h"

#include <QKeySequence>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>

namespace tarvo {

namespace {

QString text(const char* utf8) { return QString::fromUtf8(utf8); }

}  // namespace

RecordMenu::RecordMenu(Recorder& recorder, QObject* parent)
    : QObject(parent),
      recorder_(recorder),
      start_(text(shell::kStart)),
      stop_(text(shell::kStop)),
      pause_(text(shell::kPause)),
      revealLatest_(text(shell::kRevealLatest)),
      openFolder_(text(shell::kOpenFolder)),
      chooseSourceAgain_(text(shell::kChooseSourceAgain)),
      quit_(text(shell::kQuit))
{
    // GlobalKeys reads the shortcuts of start, stop and pause to offer them desktop-wide, and
    // skips a key that is no letter or digit.
    start_.setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R));
    stop_.setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S));
    pause_.setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_P));
    openFolder_.setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    quit_.setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit_.setMenuRole(QAction::QuitRole);

    connect(&start_, &QAction::triggered, this, [this] { recorder_.start(); });
    // The stop runs on as its own task; the menus follow its phases through changed().
    connect(&stop_, &QAction::triggered, this, [this] { recorder_.stop(); });
    // One action serves both directions; its label is switched in update().
    connect(&pause_, &QAction::triggered, this, [this] { recorder_.togglePause(); });
    connect(&revealLatest_, &QAction::triggered, this, [this] { recorder_.revealLatest(); });
    connect(&openFolder_, &QAction::triggered, this, [this] { recorder_.openFolder(); });
    connect(&chooseSourceAgain_, &QAction::triggered, this, [this] { recorder_.chooseSourceAgain(); });
    connect(&quit_, &QAction::triggered, this, &RecordMenu::quitRequested);
    // Sets the items right before the recorder reports its first change.
    update(shell::ShellState::of(recorder_));
}

// The menus belong to the window's bar, the actions to this object. They survive the window and
// can be installed in the next one.
void RecordMenu::install(QMainWindow& window)
{
    QMenuBar* bar = window.menuBar();
    // The application menu a desktop expects to hold the quit; no command opens a second
    // window or a document.
    QMenu* application = bar->addMenu(text(shell::kAppName));
    application->addAction(&quit_);
    QMenu* record = bar->addMenu(text(shell::kRecordMenuTitle));
    record->addAction(&start_);
    record->addAction(&stop_);
    record->addAction(&pause_);
    record->addSeparator();
    record->addAction(&revealLatest_);
    record->addAction(&openFolder_);
    // Decided when the menu is built; update() leaves this item alone.
    if (recorder_.desktopChoosesSource())
        record->addAction(&chooseSourceAgain_);
}

void RecordMenu::update(const shell::ShellState& state)
{
    const auto enabled = shell::recordMenuEnabled(state);
    // A disabled action also ignores its shortcut and trigger(), so these flags govern the global
    // keys as well.
    start_.setEnabled(enabled.start);
    stop_.setEnabled(enabled.stop);
    pause_.setEnabled(enabled.pause);
    // While the session can resume, the item offers to resume; otherwise it reads as pause, even
    // when disabled.
    pause_.setText(text(state.session().canResume() ? shell::kResume : shell::kPause));
    revealLatest_.setEnabled(enabled.revealLatest);
    openFolder_.setEnabled(enabled.openFolder);
}

}  // namespace tarvo
