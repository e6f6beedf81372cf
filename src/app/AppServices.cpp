/*
 * Picks the screen capture backend once, in the constructor, and hands out every other service to
 * match. The recorder gets its services in one bundle, while the static getters touch no instance,
 * so a command can use them without building one.
 */
#include "app/AppServices.h"

#include "platform/ffmpeg/FFmpegServices.h"
#include "platform/ffmpeg/FFmpegRepair.h"
#include "platform/portal/PortalServices.h"
#include "platform/pulse/PulseServices.h"
#include "platform/x11/X11Services.h"

namespace tarvo {

AppServices::AppServices(CaptureBackend backend) : backend_(backend)
{
    if (backend == CaptureBackend::portal) {
        capture_ = portal::makeCaptureService(pulse::makeComputerSoundCapture, preferences_);
        screens_ = portal::makeScreens();
    } else {
        // Whether the session is Wayland is asked separately, because X11 can be chosen by hand
        // there too.
        capture_ = x11::makeCaptureService(pulse::makeComputerSoundCapture, isWaylandSession());
        screens_ = x11::makeScreens();
    }
}

AppServices::~AppServices() = default;

RecorderServices AppServices::recorderServices(Preferences* preferences)
{
    // Filled by position, so the order must follow RecorderServices. A replacement for the
    // preferences goes only into this bundle: the portal capture service was already built on
    // preferences_.
    RecorderServices services{*capture_, power_,          workspace_,
                              *screens_, preferences ? *preferences : preferences_,
                              locations_, clock_,         movieBackend(), repairUnfinishedRecordings};
    // Each check makes its own capture object and drops it when the call ends.
    services.checkSystemSound = [] { pulse::makeSystemAudioCapture()->checkServer(); };
    services.makeMicrophone = pulse::makeMicrophoneCapture;
    services.makeSystemSound = pulse::makeComputerSoundCapture;
    services.listInputs = pulse::listAudioInputs;
    services.listSoundApplications = pulse::listSoundApplications;
    return services;
}

MovieBackend AppServices::movieBackend() { return MovieBackend{ffmpeg::makeAssetWriter, ffmpeg::makeSoundResampler}; }

AudioInputLister AppServices::audioInputs() { return pulse::listAudioInputs; }
SoundApplicationLister AppServices::soundApplications() { return pulse::listSoundApplications; }

RecordingRepairer AppServices::recordingRepair() { return repairRecording; }

GlobalShortcuts::Factory AppServices::globalShortcuts() const
{
    // Reads the stored choice instead of choosing again.
    if (backend_ == CaptureBackend::portal)
        return portal::makeGlobalShortcuts;
    return x11::makeGlobalShortcuts;
}

}  // namespace tarvo
