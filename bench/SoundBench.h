#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace tarvo::bench {

// The microphone beside the system sound, through the tarvo-capture command line on a private
// X server and a private sound server of each kind (PulseAudio, PipeWire), whose input is a
// remapped monitor of a second null sink (as in the tests):
//   - the CPU of recording a still screen with system sound and microphone against system
//     sound alone, in the same run;
//   - the sync of each sound track of an editing master over `length`: flashes with beeps,
//     the beeps taking turns between the system output and the input's sink, and the offset of
//     each track at the start and at the end of the file;
//   - a long take (`soak`) of a changing screen, editing master, with both sources, each fed a tone, on
//     `servers` (every kind this machine has when empty): pictures against the frame rate,
//     each track's length against the picture, the tones heard in its first, middle and last
//     minute, and the recorder's resident memory and open descriptors at the start and the end.
void compareMicrophoneCost(const std::filesystem::path& scratch);
// The CPU of recording one and three applications' sound against the system sound, three
// named players playing, on each server.
void compareApplicationSoundCost(const std::filesystem::path& scratch);
void measureSoundSync(const std::filesystem::path& scratch, std::chrono::seconds length);
//     `oneApplication`: only the system tone's player (named Game) is chosen to record, a
//     second application (Chat, 700 Hz) plays beside it, the take pauses 5 s every 5 minutes
//     and Game's player is restarted halfway. `timed`: both sources, the take scheduled with
//     `--at` half a minute ahead and ended by `--until`, pausing 5 s every 5 minutes (the
//     paused time is then missing from the file).
enum class SoakKind { bothSources, oneApplication, timed };
void measureSoak(const std::filesystem::path& scratch, std::chrono::seconds length, const std::string& servers,
                 SoakKind kind = SoakKind::bothSources);

}  // namespace tarvo::bench
