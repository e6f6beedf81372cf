#pragma once

#include "platform/RecordingRepair.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

namespace tarvo::ffmpeg {

// The recording's crash-safe layout and how it becomes a regular movie.
//
// While recording, the file is a fragmented movie: `ftyp`, the marker box below, an initial
// `moov` with `mvex`, then a `moof` + `mdat` pair about every second. Any prefix of whole
// fragments plays. Finalising builds a regular index from the fragments, copying every box the
// muxer wrote (sample descriptions, handlers, edit lists, tags) and writing only the sample
// tables, and then either
//  - appends it after the media, in an order where a kill at any moment leaves the fragmented
//    or the regular form valid: the index is appended (a second index after the fragments is
//    skipped by readers); one write grows the marker box over the initial index and all the
//    fragments, so readers see only the file type and the regular index (the media lies
//    inside the marker box, addressed by offset); the initial index and the fragment headers,
//    now hidden, become `free` boxes; one last write shrinks the marker box back and marks the
//    recording completed, leaving the `mdat` boxes in plain sight; or
//  - writes the regular movie with its index first beside the file and renames it over it.
// Nothing here knows a codec, but for one thing: a sound track that ends before its picture
// (a killed recorder, a full disk) is completed with encoded AAC silence, which the caller's
// SilenceEncoder makes.

// A `free` box right after `ftyp` saying that the file is one of this program's recordings and
// whether it was finished, then how far the recording had gone when the recorder last said so
// (microseconds from its start, big-endian; 0 when never said): a screen that stood still
// writes no media, and a repair gives its last picture that length. The size is in the 64-bit
// form, so the box can grow over any file.
inline constexpr std::string_view kRecordingMarker = "tarvo-capture:recording";
inline constexpr std::string_view kFinishedMarker = "tarvo-capture:completed";
static_assert(kFinishedMarker.size() == kRecordingMarker.size());
// Where in the marker box the recording's length so far is kept.
inline constexpr std::size_t kMarkerReachedAt = 16 + kRecordingMarker.size();
// Bytes of the whole marker box.
inline constexpr std::size_t kMarkerBoxBytes = kMarkerReachedAt + 8;
// The whole marker box saying `text`.
std::vector<uint8_t> markerBox(std::string_view text);
// The marker's length field saying `microseconds`.
std::vector<uint8_t> markerReached(uint64_t microseconds);

// The index goes before the media (by a copy and a rename) up to this many bytes of file, when
// the volume has room for the copy; above it the index goes after the media. The copy is
// synced before the rename, at the disk's pace, which the stop then waits for: a few tenths of
// a second at this size on an ordinary disk (a few minutes of 1080p), about what writing the
// index in place costs.
inline constexpr uint64_t kIndexFirstLimitBytes = 64ull * 1024 * 1024;

enum class IndexPlacement { afterMedia, beforeMediaWhenCheap };

// Samples in one AAC frame.
inline constexpr int kAacFrameSamples = 1024;

// `count` AAC packets of silence, each one frame of kAacFrameSamples, from the encoder the
// recorder uses with the given rate and channels: a sound track that ended early is made as
// long as its picture with real packets, never by stretching one. Throws a PlatformError when
// the encoder refuses the parameters.
using SilenceEncoder =
    std::function<std::vector<std::vector<uint8_t>>(int sampleRate, int channels, std::size_t count)>;

// Steps of the in-place finalisation, for tests that stop it between two of them.
enum class FinaliseStep { indexAppended, mediaHidden, fragmentHeadersFreed, markerCleared };
using StepHook = std::function<void(FinaliseStep)>;

// Turns the fragmented recording open for reading and writing at `fd` into a regular movie.
// Whole fragments are kept; a cut fragment at the end is removed. Throws a PlatformError
// with a readable description when it cannot, leaving a file that plays (fragmented) where it
// played before.
void finaliseRecording(int fd, IndexPlacement placement, const SilenceEncoder& silence,
                       const StepHook& afterStep = {});

// After a failed write (a full disk): the sound in the fragments of the recording at `fd` is cut
// where its last picture ends, as a normal stop ends it. A busy encoder holds the last pictures
// while the sound of their time is already on disk, and those pictures never reach it. Cut in
// the fragment headers, in place and without a byte more, so that it holds in the crash-safe
// form too when no index finds room. Nothing when the sound ends with the picture.
void cutSoundToPicture(int fd);

enum class RecordingState { notOurs, unfinished, finished };
// Whether the file carries the marker, and what it says: decided from its first bytes.
RecordingState recordingStateOf(int fd);

// Checks that a repaired file reads back whole, its `pictures` decoded from the first to the
// last; throws a PlatformError saying what failed.
using ReadBackCheck = std::function<void(const std::filesystem::path& file, std::size_t pictures)>;

// Finishes a recording whose writer died at any moment, also while finalising: whole fragments
// are kept, the index goes where the preset puts it, and the result must pass `check`. Throws
// a PlatformError when nothing playable is there, before anything is written. (A failure
// after that point is undone by the caller's boxes::UndoLog.)
void finishInterrupted(int fd, const SilenceEncoder& silence, const ReadBackCheck& check = {});

// Gives a finished recording whose end was cut off with its regular index (the index after
// the media) an index again, from the fragment headers the finaliser hid in it: the whole
// fragments are kept. Throws a PlatformError when there are none, leaving the file as it was.
void reindexHiddenFragments(int fd, const ReadBackCheck& check = {});

// The copy with the index first is written here, beside the file, before it is renamed over it.
std::filesystem::path besidePath(const std::filesystem::path& file);

}  // namespace tarvo::ffmpeg
