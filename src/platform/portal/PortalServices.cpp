#include "platform/portal/PortalServices.h"

#include "platform/portal/PortalCaptureService.h"
#include "platform/portal/PortalScreens.h"

namespace tarvo::portal {

std::unique_ptr<CaptureService> makeCaptureService(AudioCaptureFactory makeAudio, Preferences& preferences)
{
    return std::make_unique<PortalCaptureService>(std::move(makeAudio), preferences);
}

std::unique_ptr<Screens> makeScreens() { return std::make_unique<PortalScreens>(); }

}  // namespace tarvo::portal
