#include "platform/x11/X11Services.h"

#include "platform/x11/XcbCaptureService.h"
#include "platform/x11/XcbScreens.h"

namespace tarvo::x11 {

std::unique_ptr<CaptureService> makeCaptureService(AudioCaptureFactory makeAudio, bool underWayland)
{
    return std::make_unique<XcbCaptureService>(std::move(makeAudio), underWayland);
}

std::unique_ptr<Screens> makeScreens() { return std::make_unique<XcbScreens>(); }

}  // namespace tarvo::x11
