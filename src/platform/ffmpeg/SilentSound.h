#pragma once

#include "platform/moviefile/MovieFinaliser.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvo::ffmpeg {

// The finaliser's SilenceEncoder on the recorder's own AAC encoder (EncoderSetup).
std::vector<std::vector<uint8_t>> silentAacPackets(int sampleRate, int channels, std::size_t count);

}  // namespace tarvo::ffmpeg
