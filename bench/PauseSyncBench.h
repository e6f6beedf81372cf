#pragma once

#include <filesystem>

namespace tarvo::bench {

// Sound and picture across pauses: a private X server flashes while a private PulseAudio beeps
// at the same instants; one recording is paused and resumed 50 times (SIGUSR2), another of the
// same length is not. For each, the offset of the beeps from the flashes over the first and
// the last seconds of the file, and how far it moved.
void comparePauseSync(const std::filesystem::path& scratch);

}  // namespace tarvo::bench
