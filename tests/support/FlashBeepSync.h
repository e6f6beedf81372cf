#pragma once

#include "support/FlashBeepSource.h"

#include <cstdint>
#include <optional>
#include <vector>

// How far the beeps of a FlashBeepSource are from its flashes in a recording: the flashes and
// the beeps found in the file (MovieAnalysis), set against what the source says it did.
namespace tarvo::test {

inline double seconds(int64_t ns) { return static_cast<double>(ns) / 1e9; }

// The time in `times` (not empty) nearest to `to`.
double nearestTime(const std::vector<double>& times, double to);

// The file's times are host times less the host time of its first picture, which a test does
// not know: the shift (in seconds) from file time to host time that lines up the recorded
// flashes with the drawn ones. `flashes` must not be empty.
double fileOrigin(const std::vector<double>& flashes, const std::vector<FlashBeepSource::Event>& events);

// One recorded flash and the beep nearest to it on a sound track.
struct BeepOffset {
    double flash = 0;            // seconds into the file
    std::size_t output = 0;      // the source's output that beeped for it
    double drawnAfterBeep = 0;   // how late the source drew the flash after its beep, seconds
    // Beep minus flash in the file, less the source's own lateness: what the recorder put
    // between them, in seconds.
    double error = 0;
};

// For each recorded flash whose beep went to `output` (any output when nullopt), the nearest
// of `beeps` (not empty). `origin` is fileOrigin's.
std::vector<BeepOffset> beepOffsets(const std::vector<double>& flashes, const std::vector<double>& beeps,
                                    const std::vector<FlashBeepSource::Event>& events, double origin,
                                    std::optional<std::size_t> output = std::nullopt);

}  // namespace tarvo::test
