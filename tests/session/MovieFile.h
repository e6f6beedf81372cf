#pragma once

#include "platform/PixelBuffer.h"
#include "support/ScriptedCaptureService.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace tarvo::test {

// What a written movie holds, read back through the product's reader.
struct MovieFacts {
    double durationSeconds = 0;
    int width = 0;
    int height = 0;
    std::size_t videoTracks = 0;
    std::size_t audioTracks = 0;
    int64_t videoFrames = 0;
    std::shared_ptr<const PixelBuffer> lastPicture;
    int64_t audioFrames = 0;
};
MovieFacts readMovie(const std::filesystem::path& file);

// The number of dropped frames a saved notice names ("（N 帧丢弃…）"); 0 without one.
int64_t droppedIn(const std::string& notice);

// The average colour of a picture's lower half, where the scripted frames are one solid colour.
ScriptedCaptureService::Colour lowerHalfColour(const PixelBuffer& picture);

// True when every channel is within `tolerance` (lossy coding moves colours a little).
bool closeColours(const ScriptedCaptureService::Colour& a, const ScriptedCaptureService::Colour& b, int tolerance = 12);

}  // namespace tarvo::test
