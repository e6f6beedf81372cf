#pragma once

#include <filesystem>

namespace tarvo::bench {

// The start of a recording after its countdown, through the real recorder, capture service and
// writer on a private 1920×1080 X server and PulseAudio (system sound on, as by default), per
// preset: from the countdown's end to the capture time of the file's first picture, when the
// window would hide (the recording phase that minimises it) against that picture, and when the
// file appeared against the countdown's end. Printed beside the countdown's own length and a
// start without a countdown (nothing prepared ahead: from start() to its first picture), each
// measured in the same run, in turns with the countdown's starts.
void measureCountdownStart(const std::filesystem::path& scratch);

}  // namespace tarvo::bench
