#include "app/AppServices.h"

#include "platform/AudioCapture.h"
#include "platform/x11/X11Services.h"

namespace tarvo {

AppServices::AppServices()
    : capture_(x11::makeCaptureService(makeSystemAudioCapture)), screens_(x11::makeScreens())
{
}

AppServices::~AppServices() = default;

RecorderServices AppServices::recorderServices(Preferences* preferences)
{
    return RecorderServices{*capture_, power_, workspace_, *screens_, preferences ? *preferences : preferences_,
                            folderPanel_, locations_};
}

}  // namespace tarvo
