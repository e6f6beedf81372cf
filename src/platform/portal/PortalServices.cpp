/*
 * Makes the portal-backed capture service, screen list and global shortcuts, and returns them as
 * the platform's interfaces, so callers need none of the portal classes. Factories, shortcuts and
 * handlers are moved into the new object; the preferences go by reference.
 */
#include "platform/portal/PortalServices.h"

#include "platform/portal/PortalCaptureService.h"
#include "platform/portal/PortalGlobalShortcuts.h"
#include "platform/portal/PortalScreens.h"

namespace tarvo::portal {

std::unique_ptr<CaptureService> makeCaptureService(ComputerSoundFactory makeAudio, Preferences& preferences)
{
    return std::make_unique<PortalCaptureService>(std::move(makeAudio), preferences);
}

std::unique_ptr<Screens> makeScreens() { return std::make_unique<PortalScreens>(); }

std::unique_ptr<GlobalShortcuts> makeGlobalShortcuts(std::vector<GlobalShortcut> shortcuts,
                                                     GlobalShortcuts::Handlers handlers)
{
    return std::make_unique<PortalGlobalShortcuts>(std::move(shortcuts), std::move(handlers));
}

}  // namespace tarvo::portal
