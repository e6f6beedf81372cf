#pragma once

#include "encoding/Quality.h"

#include <filesystem>
#include <string>
#include <vector>

namespace tarvo::test {

// What a player meets in a recording, read by the real tools (ffprobe, ffmpeg) and box by box.

// The file's top-level boxes by type, in order.
std::vector<std::string> topLevelBoxes(const std::filesystem::path& file);

// The whole file decodes without a single error.
void expectPlays(const std::filesystem::path& file);

// The length ffprobe reads; 0 when it cannot.
double durationOf(const std::filesystem::path& file);

// The layout after a normal stop: one regular index, no fragment left, index first for MP4
// unless it had to go after the media.
void expectRegular(const std::filesystem::path& file, Quality quality, bool indexFirstPossible = true);

// Still in the crash-safe form a killed recorder leaves: fragments, no regular index yet.
bool isFragmented(const std::filesystem::path& file);

}  // namespace tarvo::test
