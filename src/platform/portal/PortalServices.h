#pragma once

#include "platform/AudioCapture.h"
#include "platform/CaptureService.h"
#include "platform/GlobalShortcuts.h"
#include "platform/Preferences.h"
#include "platform/Workspace.h"

#include <memory>

namespace tarvo::portal {

// The capture service and the screen list of a Wayland desktop, through its ScreenCast portal
// on the session bus. The portal's restore tokens are kept in `preferences`, which must
// outlive the service; system audio comes from `makeAudio`.
std::unique_ptr<CaptureService> makeCaptureService(ComputerSoundFactory makeAudio, Preferences& preferences);
std::unique_ptr<Screens> makeScreens();
// Global shortcuts through the desktop's GlobalShortcuts portal, where it has one.
std::unique_ptr<GlobalShortcuts> makeGlobalShortcuts(std::vector<GlobalShortcut> shortcuts,
                                                     GlobalShortcuts::Handlers handlers);

}  // namespace tarvo::portal
