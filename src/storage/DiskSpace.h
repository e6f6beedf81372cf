#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tarvo {

// Bytes an ordinary user may still write on the volume that holds `path` (the path itself
// must exist). Nothing when the volume cannot be asked.
std::optional<int64_t> availableDiskSpace(const std::filesystem::path& path);

// The size of a file, or nothing when it cannot be read.
std::optional<int64_t> fileSize(const std::filesystem::path& file);

}  // namespace tarvo
