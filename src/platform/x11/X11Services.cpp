/*
 * Builds the X11 implementations of three platform interfaces and hands each back as an owning
 * base pointer, so callers need no xcb types.
 */
#include "platform/x11/X11Services.h"

#include "platform/x11/XcbCaptureService.h"
#include "platform/x11/XcbGlobalShortcuts.h"
#include "platform/x11/XcbScreens.h"

namespace tarvo::x11 {

std::unique_ptr<CaptureService> makeCaptureService(ComputerSoundFactory makeAudio, bool underWayland)
{
    // Contacts no server yet: the service connects on first use, so failure surfaces there.
    return std::make_unique<XcbCaptureService>(std::move(makeAudio), underWayland);
}

std::unique_ptr<Screens> makeScreens() { return std::make_unique<XcbScreens>(); }

std::unique_ptr<GlobalShortcuts> makeGlobalShortcuts(std::vector<GlobalShortcut> shortcuts,
                                                     GlobalShortcuts::Handlers handlers)
{
    return std::make_unique<XcbGlobalShortcuts>(std::move(shortcuts), std::move(handlers));
}

}  // namespace tarvo::x11
