#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

namespace tarvo::ffmpeg {

// The recording's crash-safe layout and how it becomes a regular movie.
//
// While recording, the file is a fragmented movie: `ftyp`, an initial `moov` with `mvex`, then a
// `moof` + `mdat` pair about every second, the marker box below after the first of them. Any prefix of whole
// fragments plays. Finalising builds a regular index from the fragments, copying every box the
// muxer wrote (sample descriptions, handlers, edit lists, tags) and writing only the sample
// tables, and then either
//  - appends it after the media and turns the initial index and the fragment headers into
//    `free` boxes, in an order where a kill at any moment leaves the fragmented or the regular
//    form valid: index appended and synced, initial index freed, fragment headers freed, marker
//    cleared; or
//  - writes the regular movie with its index first beside the file and renames it over it.
// Nothing here knows a codec.

// A `free` box near the start saying that the file is one of this program's recordings
// and whether it was finished.
inline constexpr std::string_view kRecordingMarker = "tarvo-capture:recording";
inline constexpr std::string_view kFinishedMarker = "tarvo-capture:completed";
static_assert(kFinishedMarker.size() == kRecordingMarker.size());
// Bytes of the whole marker box.
inline constexpr std::size_t kMarkerBoxBytes = 8 + kRecordingMarker.size();

// The index goes before the media (by a copy and a rename) up to this many bytes of file, when
// the volume has room for the copy; above it the index goes after the media.
inline constexpr uint64_t kIndexFirstLimitBytes = 1024ull * 1024 * 1024;

enum class IndexPlacement { afterMedia, beforeMediaWhenCheap };

// Steps of the in-place finalisation, for tests that stop it between two of them.
enum class FinaliseStep { indexAppended, initialIndexFreed, fragmentHeadersFreed, markerCleared };
using StepHook = std::function<void(FinaliseStep)>;

// Turns the fragmented recording open for reading and writing at `fd` into a regular movie.
// Whole fragments are kept; a cut fragment at the end is removed. Throws a PlatformError
// with a readable description when it cannot, leaving a file that plays (fragmented) where it
// played before.
void finaliseRecording(int fd, IndexPlacement placement, const StepHook& afterStep = {});

// What repair found for one file.
enum class RepairOutcome { repaired, alreadyFinished, notOurs, busy };

// Finalises a recording left unfinished (the process died while writing it). Never touches a
// file without the marker, or one another process holds open for writing. Throws a
// PlatformError with a readable description (truncated, unreadable, read-only) and leaves the
// file as it was.
RepairOutcome repairRecording(const std::filesystem::path& path);

}  // namespace tarvo::ffmpeg
