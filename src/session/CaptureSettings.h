#pragma once

#include "encoding/Quality.h"
#include "platform/CaptureService.h"

#include <chrono>
#include <string>

// What one recording asks of the capture service, and what its file is called.
namespace tarvo {

struct PixelSize {
    int width = 0;
    int height = 0;
    friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

// The native pixel size of a captured area: points × scale, rounded half away from zero, then
// made even (encoders need 4:2:0-friendly sizes) and at least 2 in each direction.
PixelSize capturePixelSize(const Rect& points, double scale);

// The stream configuration of a recording at `size`: never scaled, BGRA, up to `fps` frames,
// six frames in flight, and system audio at 48 kHz stereo when `sound` is on.
StreamConfiguration recordingConfiguration(PixelSize size, int fps, bool cursor, bool sound);

// "Tarvo录屏_yyyy-MM-dd_HH-mm-ss_XXXX.ext": local time of `at` (the recording's start), 4 random
// upper-case hex digits.
std::string recordingFileName(Quality quality,
                              std::chrono::system_clock::time_point at = std::chrono::system_clock::now());

}  // namespace tarvo
