/*
 * Decides whether the end of a recording is worth a desktop notification, and carries out the
 * button chosen on it. follow() tracks the phase and remembers, as saving begins, whether the
 * window was on screen. ended() passes that to notificationFor(), which builds the text or returns
 * nothing, and act() later opens or reveals the file. A failed scheduled start is also shown, and
 * nothing new is shown while the application is quitting.
 */
#include "app/RecordingNotifier.h"

#include <QPointer>
#include <QWidget>

#include <system_error>
#include <utility>

namespace tarvo {

namespace notify {

// A success is told only when there is a file and the window was not on screen to show it; a
// problem is told in either case.
std::optional<Notification> notificationFor(const RecordingEnd& end, bool windowOnScreen)
{
    Notification notification;
    if (!end.problem) {
        if (windowOnScreen || !end.file)
            return std::nullopt;
        notification.summary = kSavedSummary;
        notification.body = end.savedNotice;
    } else {
        // The error's first line says what happened; the rest is the cause, after what was saved.
        const std::string& problem = *end.problem;
        // With the problem "Disk full\nNo space left" and the notice "Saved a.mkv", the summary is
        // "Disk full" and the body "Saved a.mkv\nNo space left". Without a line break the whole
        // problem is the summary.
        const auto lineEnd = problem.find('\n');
        notification.summary = problem.substr(0, lineEnd);
        notification.body = end.savedNotice;
        if (lineEnd != std::string::npos) {
            if (!notification.body.empty())
                notification.body += '\n';
            notification.body += problem.substr(lineEnd + 1);
        }
    }
    // A recording that ended with a problem may still have left a file, and then gets the buttons
    // too.
    if (end.file)
        notification.actions = {{kOpenKey, kOpen}, {kRevealKey, kReveal}};
    return notification;
}

// A null window counts as not on screen. One hidden behind other windows still counts as on
// screen, which is what inFront() tells apart.
bool onScreen(const QWidget* window) { return window && window->isVisible() && !window->isMinimized(); }

bool inFront(const QWidget* window) { return onScreen(window) && window->isActiveWindow(); }

}  // namespace notify

RecordingNotifier::RecordingNotifier(Recorder& recorder, Notifications& notifications, Workspace& workspace,
                                     Shell shell, QObject* parent)
    : QObject(parent),
      recorder_(recorder),
      notifications_(notifications),
      workspace_(workspace),
      shell_(std::move(shell)),
      phase_(recorder.phase())
{
    connect(&recorder_, &Recorder::changed, this, &RecordingNotifier::follow);
    connect(&recorder_, &Recorder::recordingEnded, this, &RecordingNotifier::ended);
    connect(&recorder_, &Recorder::scheduledStartFailed, this, &RecordingNotifier::scheduledStartFailed);
}

void RecordingNotifier::scheduledStartFailed(const std::string& reason)
{
    if (shell_.quitting())
        return;
    Notification notification;
    notification.summary = notify::kScheduledStartFailedSummary;
    notification.body = reason;
    // No handler, since this notification carries no actions.
    notifications_.show(notification, nullptr);
}

void RecordingNotifier::follow()
{
    const Phase phase = recorder_.phase();
    // changed() also reports other fields; without this test, a repeated report during saving
    // would overwrite the remembered window state.
    if (phase == phase_)
        return;
    // Before the window restores itself at the end of a display recording.
    if (phase == Phase::saving)
        windowOnScreenAtStop_ = shell_.windowOnScreen();
    phase_ = phase;
}

void RecordingNotifier::ended(const RecordingEnd& end)
{
    if (shell_.quitting())
        return;
    // Judged by the window as it was when saving began, not as it is now.
    auto notification = notify::notificationFor(end, windowOnScreenAtStop_);
    if (!notification)
        return;
    Notifications::ActionHandler onAction;
    if (end.file) {
        // The desktop may answer after the notifier is gone.
        onAction = [self = QPointer<RecordingNotifier>(this), file = *end.file](const std::string& key) {
            if (self)
                self->act(key, file);
        };
    }
    notifications_.show(*notification, std::move(onAction));
}

void RecordingNotifier::act(const std::string& key, const std::filesystem::path& file)
{
    // With the error code, exists() does not throw; a failed check counts as a file that is gone.
    std::error_code ec;
    const bool exists = std::filesystem::exists(file, ec);
    // Opening a file that is gone falls through to the second branch, where revealFiles() is
    // skipped and the folder opens. Unknown keys do nothing.
    if (key == notify::kOpenKey && exists) {
        workspace_.openLocation(file);
    } else if (key == notify::kRevealKey || key == notify::kOpenKey) {
        // Without a file manager, or the file gone since, its folder opens instead.
        if (!exists || !workspace_.revealFiles({file}))
            workspace_.openLocation(file.parent_path());
    }
}

}  // namespace tarvo
