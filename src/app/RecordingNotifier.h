#pragma once

#include "platform/Notifications.h"
#include "platform/Workspace.h"
#include "session/Recorder.h"

#include <QObject>

#include <functional>
#include <optional>

class QWidget;

namespace tarvo {

namespace notify {

inline constexpr const char* kSavedSummary = "录屏已保存";
inline constexpr const char* kScheduledStartFailedSummary = "定时录制未能开始";
inline constexpr const char* kOpen = "打开";
inline constexpr const char* kReveal = "在文件管理器中显示";
inline constexpr const char* kOpenKey = "open";
inline constexpr const char* kRevealKey = "reveal";

// What the desktop is told when a recording ends. The user's own stop is told only when the
// window is not on screen to show its notice; a stop that was not the user's (or a save that
// failed) always, with the reason. Actions only where a file was kept.
std::optional<Notification> notificationFor(const RecordingEnd& end, bool windowOnScreen);

// Visible and not minimised; a closed window is null.
bool onScreen(const QWidget* window);
// On screen and the active window: the one the user sees in front of the others.
bool inFront(const QWidget* window);

}  // namespace notify

// Tells the desktop how a recording ended when the window cannot, and answers its actions:
// "打开" opens the file, "在文件管理器中显示" shows it in the file manager.
class RecordingNotifier : public QObject {
    Q_OBJECT

public:
    struct Shell {
        // Whether the main window is on screen now.
        std::function<bool()> windowOnScreen;
        // The application is quitting: no one would be there to answer the actions.
        std::function<bool()> quitting;
    };

    RecordingNotifier(Recorder& recorder, Notifications& notifications, Workspace& workspace, Shell shell,
                      QObject* parent = nullptr);

private:
    void follow();
    void ended(const RecordingEnd& end);
    // The user is away when a scheduled start fails: told wherever the window is.
    void scheduledStartFailed(const std::string& reason);
    void act(const std::string& key, const std::filesystem::path& file);

    Recorder& recorder_;
    Notifications& notifications_;
    Workspace& workspace_;
    Shell shell_;
    Phase phase_;
    // As the recording ended: the window brings itself back once the file is saved.
    bool windowOnScreenAtStop_ = false;
};

}  // namespace tarvo
