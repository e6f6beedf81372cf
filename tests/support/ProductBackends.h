#pragma once

#include "encoding/MovieBackend.h"
#include "platform/AssetWriter.h"

namespace tarvo::test {

// FFmpeg's writer and resampler, as the application wires them.
MovieBackend productMovieBackend();
// The product's resampler behind another writer: a fake, or the real one watched or troubled.
MovieBackend movieBackendWith(AssetWriterFactory makeWriter);

}  // namespace tarvo::test
