#pragma once

#include "app/CaptureBackend.h"
#include "encoding/MovieBackend.h"
#include "platform/AudioCapture.h"
#include "platform/GlobalShortcuts.h"
#include "platform/RecordingRepair.h"
#include "platform/desktop/DBusPower.h"
#include "platform/desktop/DesktopWorkspace.h"
#include "platform/desktop/DialogFolderPanel.h"
#include "platform/desktop/QtStandardLocations.h"
#include "platform/desktop/SettingsPreferences.h"
#include "platform/desktop/SystemWallClock.h"
#include "session/Recorder.h"

#include <memory>

namespace tarvo {

// The real platform services the application runs on: screen capture on X11 or through the
// Wayland desktop's portal, PulseAudio sound, FFmpeg's movie writer and the crash-safe file's
// repair, the desktop's D-Bus services, Qt's settings and dialogs. The one place that chooses
// the backends: everything else gets them from here.
class AppServices {
public:
    explicit AppServices(CaptureBackend backend = chooseCaptureBackend());
    ~AppServices();

    // `preferences` replaces the stored settings when given (a folder for one run only).
    RecorderServices recorderServices(Preferences* preferences = nullptr);
    Workspace& workspace() { return workspace_; }
    // The desktop's folder dialog, for the window.
    FolderPanel& folderPanel() { return folderPanel_; }
    // The desktop's global shortcuts, on the same side as the capture: key grabs on the X
    // server, or the Wayland desktop's portal.
    GlobalShortcuts::Factory globalShortcuts() const;

    // The backends that need no desktop, for the commands that run without one.
    static MovieBackend movieBackend();
    static AudioInputLister audioInputs();
    static SoundApplicationLister soundApplications();
    static RecordingRepairer recordingRepair();

private:
    CaptureBackend backend_;
    // Before the capture service, which keeps the portal's restore tokens in it.
    SettingsPreferences preferences_;
    std::unique_ptr<CaptureService> capture_;
    std::unique_ptr<Screens> screens_;
    DBusPower power_;
    DesktopWorkspace workspace_;
    DialogFolderPanel folderPanel_;
    QtStandardLocations locations_;
    SystemWallClock clock_;
};

}  // namespace tarvo
