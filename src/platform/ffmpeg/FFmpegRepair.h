#pragma once

#include "platform/RecordingRepair.h"

#include <filesystem>

namespace tarvo {

// Repairs one file in place: an unfinished recording, or a finished one cut short (its index
// names media the file no longer has), which keeps the samples that are whole. Throws a PlatformError with a readable description (cut off
// before anything playable, unreadable, read-only) and leaves the file as it was.
RepairOutcome repairRecording(const std::filesystem::path& file);

// Repairs every unfinished recording directly in `folder` (an UnfinishedRepair). Finished
// recordings are left alone, also when cut short: that may be a copy under way. Files it cannot
// repair, and everything that is not an unfinished recording, stay as they are.
UnfinishedRepairs repairUnfinishedRecordings(const std::filesystem::path& folder);

}  // namespace tarvo
