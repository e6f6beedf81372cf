#pragma once

#include "platform/moviefile/BoxFile.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

// A movie's regular index (`moov`) rebuilt from what its fragments say. Only the sample tables
// and the durations are written anew; every other box (sample descriptions, handlers, edit
// lists, tags) is copied as the muxer wrote it, so nothing here knows a codec.
namespace tarvo::ffmpeg::movie {

using boxes::Bytes;
using boxes::View;

struct Sample {
    uint32_t duration = 0;
    uint32_t size = 0;
    int32_t compositionOffset = 0;
    bool sync = true;
};

struct Chunk {
    uint64_t offset = 0;
    uint32_t samples = 0;
};

struct Track {
    uint32_t defaultDescription = 1;
    uint32_t defaultDuration = 0;
    uint32_t defaultSize = 0;
    uint32_t defaultFlags = 0;
    uint64_t decodeEnd = 0;
    std::vector<Sample> samples;
    std::vector<Chunk> chunks;
};

using Tracks = std::map<uint32_t, Track>;

// Longer than any recording: a duration beyond it is a damaged one (and every sum of
// durations stays far from overflowing).
inline constexpr uint64_t kLongestRecordingSeconds = 31ull * 24 * 3600;

// More samples than 31 days at 60 fps with sound: a table saying so is not one of ours, and
// expanding it would exhaust the memory.
inline constexpr uint64_t kMostSamples = 1ull << 29;

uint64_t mediaDurationOf(const Track& track);
// The track's media duration; throws a PlatformError when it lasts longer than a recording can.
uint64_t checkedLength(const Track& track, uint32_t timescale);

uint32_t trackIdOf(View trak);
// The track's (or the movie's) timescale; throws a PlatformError for 0, which times nothing.
uint32_t timescaleOfTrack(View trak);
bool isVideoTrack(View trak);
bool isSoundTrack(View trak);
uint32_t movieTimescaleOf(View moov);

// Where the track's presentation ends, in its own timescale, for `mediaDuration` of media:
// the media less what its edit list skips at the start (an encoder's priming), plus the
// empty edits before it.
uint64_t presentedEnd(View trak, uint64_t mediaDuration, uint32_t movieTimescale);

// The channel count of an AAC track's sample description; none for any other sound.
std::optional<int> aacChannelsOf(View trak);

// Adds one fragment's samples to their tracks. Returns false when a sample lies outside the
// file's whole boxes (the fragment was cut).
bool readFragment(const boxes::TopBox& moof, View payload, uint64_t dataEnd, Tracks& tracks);

// Where one fragment's header (`payload`, read at `moof`) must change so that of `track` only
// the first `keep` samples are left: file offsets of its runs' sample counts, each with its
// lowered count. `keep` goes down by the samples this fragment keeps.
std::vector<std::pair<uint64_t, uint32_t>> lowerRunCounts(const boxes::TopBox& moof, View payload, uint32_t track,
                                                          std::size_t& keep);

// Keeps the track's first `count` samples, its chunks ending with the last of them.
void keepFirst(Track& track, std::size_t count);

// Cuts every track to its samples that are presented before the shortest track's presentation
// ends (edit lists as in the index `moov`, the whole box), the last picture of `video`
// shortened to end there too, so that no track runs on alone. Throws a PlatformError when a
// track has nothing.
void endTogether(Tracks& tracks, View moov, std::optional<uint32_t> video);

// The regular index for `tracks`, from the initial index `moov` (the whole box), its chunk
// offsets mapped through `place`.
Bytes buildIndex(View moov, const Tracks& tracks, const std::function<uint64_t(uint64_t)>& place, bool wideOffsets);

}  // namespace tarvo::ffmpeg::movie
