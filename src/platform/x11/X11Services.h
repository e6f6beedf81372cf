#pragma once

#include "platform/AudioCapture.h"
#include "platform/CaptureService.h"
#include "platform/GlobalShortcuts.h"
#include "platform/Workspace.h"

#include <memory>

namespace tarvo::x11 {

// The capture service and the screen list on the X server named by $DISPLAY. System audio, when
// a stream asks for it, comes from `makeAudio`. On a Wayland desktop the X server is Xwayland,
// which sees only X11 windows: a whole screen would record black, so `underWayland` refuses it.
std::unique_ptr<CaptureService> makeCaptureService(ComputerSoundFactory makeAudio, bool underWayland = false);
std::unique_ptr<Screens> makeScreens();
// Global shortcuts as key grabs on that X server. Throws PlatformError when it cannot be reached.
std::unique_ptr<GlobalShortcuts> makeGlobalShortcuts(std::vector<GlobalShortcut> shortcuts,
                                                     GlobalShortcuts::Handlers handlers);

}  // namespace tarvo::x11
