#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tarvo {

// Bytes an ordinary user may still write on the volume that holds `path` (the path itself
// must exist). Nothing when the volume cannot be asked.
std::optional<int64_t> availableDiskSpace(const std::filesystem::path& path);

}  // namespace tarvo
