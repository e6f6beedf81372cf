#pragma once

#include "platform/AssetWriter.h"
#include "platform/SoundResampler.h"

#include <filesystem>
#include <memory>
#include <span>

namespace tarvo::ffmpeg {

// The movie-file writer on libavformat/libavcodec (an AssetWriterFactory).
std::unique_ptr<AssetWriter> makeAssetWriter(const std::filesystem::path& url, FileType type);
// The drift-correcting resampler on libswresample (a SoundResamplerFactory).
std::unique_ptr<SoundResampler> makeSoundResampler(std::span<const float> history);

}  // namespace tarvo::ffmpeg
