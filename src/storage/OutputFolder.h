#pragma once

#include "storage/DiskSpace.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace tarvo {

// Free space needed to start a recording, and below which a running one is stopped and saved.
inline constexpr int64_t kMinimumFreeBytesToStart = 524'288'000;       // 500 × 1024 × 1024
inline constexpr int64_t kMinimumFreeBytesWhileRecording = 262'144'000;  // 250 × 1024 × 1024

using SpaceMeter = std::function<std::optional<int64_t>(const std::filesystem::path&)>;

// Creates the folder with its parents, proves a file can be written there (a probe file,
// written and deleted) and that at least 500 MB are free. Throws the platform's error when
// the folder cannot be created, else a CaptureFailure with the user's message.
void verifyOutputFolderWritableAndSpace(const std::filesystem::path& folder, const SpaceMeter& measure = availableDiskSpace);

}  // namespace tarvo
