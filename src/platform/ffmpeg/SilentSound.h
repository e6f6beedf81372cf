#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvo::ffmpeg {

// `count` AAC packets of silence, each one frame of 1024 samples, from the encoder the
// recorder uses with the given rate and channels: a sound track that ended early is made as
// long as its picture with real packets, never by stretching one. Throws a PlatformError when
// the encoder refuses the parameters.
std::vector<std::vector<uint8_t>> silentAacPackets(int sampleRate, int channels, std::size_t count);

// Samples in one AAC frame.
inline constexpr int kAacFrameSamples = 1024;

}  // namespace tarvo::ffmpeg
