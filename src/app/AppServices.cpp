#include "app/AppServices.h"

#include "platform/AudioCapture.h"
#include "platform/portal/PortalServices.h"
#include "platform/x11/X11Services.h"

namespace tarvo {

AppServices::AppServices(CaptureBackend backend) : backend_(backend)
{
    if (backend == CaptureBackend::portal) {
        capture_ = portal::makeCaptureService(makeComputerSoundCapture, preferences_);
        screens_ = portal::makeScreens();
    } else {
        capture_ = x11::makeCaptureService(makeComputerSoundCapture, isWaylandSession());
        screens_ = x11::makeScreens();
    }
}

AppServices::~AppServices() = default;

RecorderServices AppServices::recorderServices(Preferences* preferences)
{
    RecorderServices services{*capture_, power_, workspace_, *screens_, preferences ? *preferences : preferences_,
                              folderPanel_, locations_};
    services.checkSystemSound = [] { makeSystemAudioCapture()->checkServer(); };
    services.makeMicrophone = makeMicrophoneCapture;
    services.makeSystemSound = makeSystemAudioCapture;
    services.listInputs = listAudioInputs;
    services.listSoundApplications = listSoundApplications;
    return services;
}

GlobalShortcuts::Factory AppServices::globalShortcuts() const
{
    if (backend_ == CaptureBackend::portal)
        return portal::makeGlobalShortcuts;
    return x11::makeGlobalShortcuts;
}

}  // namespace tarvo
