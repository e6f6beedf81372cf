#pragma once

#include "platform/AssetReader.h"
#include "platform/AssetWriter.h"
#include "platform/SoundResampler.h"

#include <filesystem>
#include <memory>
#include <span>

namespace tarvo::ffmpeg {

// The movie-file writer on libavformat/libavcodec (an AssetWriterFactory).
std::unique_ptr<AssetWriter> makeAssetWriter(const std::filesystem::path& url, FileType type);
// A finished movie file opened for reading, and a reader of its tracks; each throws the
// platform's error when it cannot.
std::shared_ptr<Asset> openAsset(const std::filesystem::path& url);
std::unique_ptr<AssetReader> makeAssetReader(const std::shared_ptr<Asset>& asset);
// The drift-correcting resampler on libswresample (a SoundResamplerFactory).
std::unique_ptr<SoundResampler> makeSoundResampler(std::span<const float> history);

}  // namespace tarvo::ffmpeg
