/*
 * Pairs an asset writer factory with FFmpeg's sound resampler; the product's backend is the case
 * with FFmpeg's own writer.
 */
#include "support/ProductBackends.h"

#include "platform/ffmpeg/FFmpegServices.h"

#include <utility>

namespace tarvo::test {

MovieBackend productMovieBackend() { return movieBackendWith(ffmpeg::makeAssetWriter); }

MovieBackend movieBackendWith(AssetWriterFactory makeWriter)
{
    return MovieBackend{std::move(makeWriter), ffmpeg::makeSoundResampler};
}

}  // namespace tarvo::test
