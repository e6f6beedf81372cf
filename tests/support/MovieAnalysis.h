#pragma once

#include "platform/PixelBuffer.h"
#include "support/MovieFile.h"

#include <filesystem>
#include <functional>
#include <span>
#include <vector>

// What a recording's pictures and sound show: tones, onsets, flashes, levels. A file that
// cannot be read throws std::runtime_error.
namespace tarvo::test {

// The amplitude of one frequency in `samples`: 0.5 for a tone at half of full scale.
double levelAt(std::span<const float> samples, double hertz, int rate);

// How strongly a tone is heard through `samples`: the median of its level over 50 ms windows.
// A sound server that skips or repeats a few samples turns a tone's phase; over a whole second
// the parts then cancel in `levelAt`, though the tone is heard throughout.
double toneLevel(std::span<const float> samples, double hertz, int rate);

// The frequency between 100 and 2000 Hz, in steps of 5 Hz, with the most energy in `samples`.
double dominantFrequency(std::span<const float> samples, int rate);

// Times in seconds at which a burst of sound begins: the level passes `threshold` after at
// least `quietSeconds` below it.
std::vector<double> soundOnsets(const Sound& sound, float threshold, double quietSeconds);

// Times in seconds at which the middle of the picture lights up (a flash). A flash shows in
// the first picture grabbed after it was drawn, somewhere within one frame time of `fps`: half
// a frame before that picture is where it happened on average.
std::vector<double> flashOnsets(const std::filesystem::path& file, int fps);

// The mean of the blue, green and red bytes over a rectangle, 0 to 255.
double meanLevel(const PixelBuffer& picture, int x, int y, int width, int height);

// Red, green and blue bytes of one pixel as 0xRRGGBB.
uint32_t rgbAt(const PixelBuffer& picture, int x, int y);

}  // namespace tarvo::test
