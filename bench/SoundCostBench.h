#pragma once

#include <chrono>
#include <filesystem>

namespace tarvo::bench {

// What system sound adds to a recording that has little else to do: a still 1920×1080 screen
// recorded in 超清 at 60 fps through the tarvo-capture command line, with system sound and
// without, on a private sound server of each kind (PulseAudio, PipeWire) whose output plays a
// tone. For `span` while recording and `span` while paused, in the same recording: the CPU of
// the recorder and of the sound server's processes and the server's voluntary context switches,
// and the difference sound makes to each; as a reference, what the server spends on ffmpeg's
// pulse input recording the same monitor.
void compareSoundCost(const std::filesystem::path& scratch, std::chrono::seconds span);

}  // namespace tarvo::bench
