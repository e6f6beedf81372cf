#pragma once

#include "platform/AudioCapture.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::pulse {

// The sound sources on libpulse (PulseAudio, also PipeWire's PulseAudio server); see the
// factories of platform/AudioCapture.h for what each does.
// The default output's sound (an AudioCaptureFactory).
std::unique_ptr<AudioCapture> makeSystemAudioCapture();
// The server's inputs (an AudioInputLister).
std::vector<AudioInputDevice> listAudioInputs();
// One input, or the server's default input (an InputCaptureFactory).
std::unique_ptr<AudioCapture> makeMicrophoneCapture(std::optional<std::string> device);
// The applications playing sound now (a SoundApplicationLister).
std::vector<SoundApplication> listSoundApplications();
// Everything the computer plays, or only the applications named (a ComputerSoundFactory).
std::unique_ptr<AudioCapture> makeComputerSoundCapture(const std::vector<std::string>& applications);
// Whether `wanted` names the application: its name or its binary, ignoring case.
bool namesApplication(const std::string& wanted, const SoundApplication& application);

}  // namespace tarvo::pulse
