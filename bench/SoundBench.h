#pragma once

#include <chrono>
#include <filesystem>

namespace tarvo::bench {

// The microphone beside the system sound, through the tarvo-capture command line on a private
// X server and a private sound server of each kind (PulseAudio, PipeWire), whose input is a
// remapped monitor of a second null sink (as in the tests):
//   - the CPU of recording a still screen with system sound and microphone against system
//     sound alone, in the same run;
//   - the sync of each sound track of an editing master over `length`: flashes with beeps,
//     the beeps taking turns between the system output and the input's sink, and the offset of
//     each track at the start and at the end of the file.
void compareMicrophoneCost(const std::filesystem::path& scratch);
void measureSoundSync(const std::filesystem::path& scratch, std::chrono::seconds length);

}  // namespace tarvo::bench
