#pragma once

#include "platform/AssetWriter.h"
#include "platform/SoundResampler.h"

namespace tarvo {

// The platform pieces a MovieWriter is built on: the writer of its file, and the resampler that
// takes a sound card's clock drift out. Whoever wires the application chooses them: the
// application FFmpeg's, a test perhaps a fake writer behind the same seam.
struct MovieBackend {
    AssetWriterFactory makeWriter;
    SoundResamplerFactory makeResampler;
};

}  // namespace tarvo
