#include "platform/moviefile/CutMovie.h"

#include "platform/moviefile/BoxFile.h"
#include "platform/moviefile/MovieFinaliser.h"
#include "platform/moviefile/MovieIndex.h"
#include "platform/moviefile/RecordingFile.h"
#include "platform/Error.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <vector>

namespace tarvo::ffmpeg {

namespace {

using namespace boxes;
using namespace movie;

struct TrackTables {
    bool video = false;
    Track track;
};

struct Movie {
    TopLevel top;
    std::optional<TopBox> moov;
    Bytes moovBytes;
    std::map<uint32_t, TrackTables> tracks;
};

View tableOf(View stbl, const char (&type)[5], bool required)
{
    const auto box = childOf(stbl, fourcc(type));
    if (!box && required)
        invalid(std::string("样本表缺少 ") + type);
    return box ? box->payload : View();
}

// `stsz`: one sample per size listed (or `count` of one size). Checked before the list is
// made: a count the table cannot hold is not a recording's. Each sample takes at least a byte
// of the file, and a listed size its four bytes.
std::vector<Sample> readSampleSizes(View stbl, uint64_t fileSize)
{
    const View stsz = tableOf(stbl, "stsz", true);
    Reader sizes(stsz);
    sizes.skip(4);
    const uint32_t uniformSize = sizes.u32();
    const uint32_t count = sizes.u32();
    if (count > kMostSamples || count > fileSize || (uniformSize && uint64_t(count) * uniformSize > fileSize) ||
        (!uniformSize && uint64_t(count) * 4 > stsz.size() - sizes.position()))
        invalid("样本数量超出范围");
    std::vector<Sample> samples(count);
    for (Sample& s : samples)
        s.size = uniformSize ? uniformSize : sizes.u32();
    return samples;
}

// A table of (count, value) runs (`stts`, `ctts`) handed to the samples in order. Returns how
// many samples it covered.
template <typename Apply>
uint64_t applyRuns(View table, std::vector<Sample>& samples, const Apply& apply)
{
    Reader r(table);
    r.skip(4);
    uint64_t sample = 0;
    for (uint32_t entries = r.u32(); entries > 0; --entries) {
        const uint32_t n = r.u32();
        const uint32_t value = r.u32();
        if (n > samples.size() - sample)
            invalid("样本表的条目超出样本数量");
        for (uint32_t i = 0; i < n; ++i)
            apply(samples[sample++], value);
    }
    return sample;
}

// `stts`, `ctts` and `stss`: each sample's duration, composition offset and whether it is a
// sync sample (all are, without `stss`).
void readTimesAndSyncs(View stbl, std::vector<Sample>& samples)
{
    if (applyRuns(tableOf(stbl, "stts", true), samples, [](Sample& s, uint32_t v) { s.duration = v; }) !=
        samples.size())
        invalid("样本时长表与样本数量不符");
    if (const View ctts = tableOf(stbl, "ctts", false); !ctts.empty())
        applyRuns(ctts, samples, [](Sample& s, uint32_t v) { s.compositionOffset = int32_t(v); });
    if (const View stss = tableOf(stbl, "stss", false); !stss.empty()) {
        for (Sample& s : samples)
            s.sync = false;
        Reader r(stss);
        r.skip(4);
        for (uint32_t entries = r.u32(); entries > 0; --entries) {
            const uint32_t number = r.u32();
            if (number == 0 || number > samples.size())
                invalid("关键帧表超出样本数量");
            samples[number - 1].sync = true;
        }
    }
}

// `stco` (or `co64`) and `stsc`: where each chunk lies and how many of the `count` samples it
// holds, which must add up to all of them.
std::vector<Chunk> readChunks(View stbl, uint64_t count)
{
    const bool wide = childOf(stbl, fourcc("co64")).has_value();
    Reader offsets(tableOf(stbl, wide ? "co64" : "stco", true));
    offsets.skip(4);
    const uint32_t chunks = offsets.u32();
    struct Run {
        uint32_t firstChunk;
        uint32_t samples;
    };
    std::vector<Run> perChunk;
    {
        Reader r(tableOf(stbl, "stsc", true));
        r.skip(4);
        for (uint32_t entries = r.u32(); entries > 0; --entries) {
            const uint32_t first = r.u32();
            const uint32_t samples = r.u32();
            r.skip(4);
            if (first == 0 || (perChunk.empty() ? first != 1 : first <= perChunk.back().firstChunk))
                invalid("样本到块的表无效");
            perChunk.push_back(Run{first, samples});
        }
    }
    std::vector<Chunk> result;
    uint64_t placed = 0;
    std::size_t run = 0;
    for (uint32_t chunk = 1; chunk <= chunks; ++chunk) {
        const uint64_t offset = wide ? offsets.u64() : offsets.u32();
        while (run + 1 < perChunk.size() && perChunk[run + 1].firstChunk <= chunk)
            ++run;
        const uint32_t samples = perChunk.empty() ? 0 : perChunk[run].samples;
        if (samples > count - placed)
            invalid("块中的样本超出样本数量");
        result.push_back(Chunk{offset, samples});
        placed += samples;
    }
    if (placed != count)
        invalid("块中的样本与样本数量不符");
    return result;
}

// A regular index's sample tables (sizes, durations, sync samples, composition offsets, chunks)
// as one list of samples and one of chunks.
Track readSampleTables(View stbl, uint64_t fileSize)
{
    Track track;
    track.samples = readSampleSizes(stbl, fileSize);
    readTimesAndSyncs(stbl, track.samples);
    track.chunks = readChunks(stbl, track.samples.size());
    return track;
}

// The file's first whole index and its tracks' sample tables; no index when it was cut off.
Movie readMovie(int fd)
{
    Movie movie;
    movie.top = scanTopLevel(fd);
    for (const TopBox& box : movie.top.boxes)
        if (box.type == fourcc("moov")) {
            movie.moov = box;
            break;
        }
    if (!movie.moov)
        return movie;
    movie.moovBytes = readIndexBox(fd, *movie.moov);
    for (const Child& trak : childrenOf(View(movie.moovBytes).subspan(movie.moov->header))) {
        if (trak.type != fourcc("trak"))
            continue;
        const auto mdia = childOf(trak.payload, fourcc("mdia"));
        const auto minf = mdia ? childOf(mdia->payload, fourcc("minf")) : std::nullopt;
        const auto stbl = minf ? childOf(minf->payload, fourcc("stbl")) : std::nullopt;
        if (!stbl)
            invalid("轨道缺少样本表");
        movie.tracks[trackIdOf(trak.payload)] =
            TrackTables{isVideoTrack(trak.payload), readSampleTables(stbl->payload, movie.top.fileSize)};
    }
    if (movie.tracks.empty())
        invalid("文件索引中没有轨道");
    return movie;
}

// How many of the track's first samples lie wholly in the file, outside every index in it (an
// index appended after cut media must not pass for that media). Throws when a sample after
// them lies wholly in the file: a cut takes the end, so that is a damaged index, not a cut.
std::size_t wholeSamples(const Track& track, const Movie& movie)
{
    std::vector<TopBox> indexes;
    for (const TopBox& box : movie.top.boxes)
        if (box.type == fourcc("moov"))
            indexes.push_back(box);
    std::optional<std::size_t> whole;
    std::size_t sample = 0;
    for (const Chunk& chunk : track.chunks) {
        uint64_t offset = chunk.offset;
        for (uint32_t i = 0; i < chunk.samples; ++i, ++sample) {
            const uint64_t end = offset + track.samples[sample].size;
            const bool inIndex = std::any_of(indexes.begin(), indexes.end(), [&](const TopBox& box) {
                return offset < box.end() && end > box.offset;
            });
            const bool inFile = end >= offset && end <= movie.top.fileSize && !inIndex;
            if (!inFile && !whole) {
                // Every box whole: nothing was cut off the end, the index is wrong.
                if (movie.top.wholeEnd >= movie.top.fileSize)
                    invalid("文件索引已损坏：它指向文件中没有的数据，而文件并没有被截断");
                whole = sample;
            }
            else if (inFile && whole && end <= movie.top.wholeEnd)
                invalid("文件索引已损坏：有样本不在文件中，而其后的样本完好，不是被截断的录屏");
            offset = end;
        }
    }
    return whole.value_or(sample);
}

// Where the kept media ends: after the last byte of any kept sample.
uint64_t mediaEndOf(const Tracks& tracks)
{
    uint64_t end = 0;
    for (const auto& [id, track] : tracks) {
        std::size_t sample = 0;
        for (const Chunk& chunk : track.chunks) {
            uint64_t offset = chunk.offset;
            for (uint32_t i = 0; i < chunk.samples; ++i)
                offset += track.samples[sample++].size;
            end = std::max(end, offset);
        }
    }
    return end;
}

// A size field to write, where.
struct Patch {
    uint64_t at = 0;
    Bytes bytes;
};

// The new size of the media box holding the byte before `end`, so that it ends there and an
// index can follow it. None when it ends there already.
std::optional<Patch> mediaBoxEndingAt(int fd, const Movie& movie, uint64_t end)
{
    std::optional<TopBox> holder;
    for (const TopBox& box : movie.top.boxes)
        if (box.offset < end && end <= box.end())
            holder = box;
    if (!holder && end > movie.top.wholeEnd && movie.top.fileSize - movie.top.wholeEnd >= 8) {
        // The box the cut went through: its header is whole, its size says more than is left.
        const Bytes head = readAt(fd, movie.top.wholeEnd, std::min<uint64_t>(16, movie.top.fileSize - movie.top.wholeEnd));
        Reader header(head);
        const uint32_t size = header.u32();
        const uint32_t type = header.u32();
        holder = TopBox{type, movie.top.wholeEnd, movie.top.fileSize - movie.top.wholeEnd, size == 1 ? 16u : 8u};
    }
    if (!holder || holder->type != fourcc("mdat") || end < holder->offset + holder->header)
        invalid("样本不在媒体数据中");
    if (holder->end() == end && holder->offset < movie.top.wholeEnd)
        return std::nullopt;
    Writer w;
    if (holder->header == 16) {
        w.u64(end - holder->offset);
        return Patch{holder->offset + 8, std::move(w.data())};
    }
    if (end - holder->offset > UINT32_MAX)
        invalid("媒体数据盒子大小超出范围");
    w.u32(uint32_t(end - holder->offset));
    return Patch{holder->offset, std::move(w.data())};
}

}  // namespace

bool isCutShort(int fd)
{
    const Movie movie = readMovie(fd);
    if (!movie.moov)
        return true;
    return std::any_of(movie.tracks.begin(), movie.tracks.end(), [&](const auto& entry) {
        return wholeSamples(entry.second.track, movie) < entry.second.track.samples.size();
    });
}

void repairCutShort(int fd, const ReadBackCheck& check)
{
    Movie movie = readMovie(fd);
    if (!movie.moov) {
        // The index went after the media and was cut off with the end.
        reindexHiddenFragments(fd, check);
        return;
    }
    // Every track's whole samples, up to where the shortest of them ends.
    Tracks kept;
    std::optional<uint32_t> video;
    for (auto& [id, tables] : movie.tracks) {
        kept[id] = tables.track;
        keepFirst(kept[id], wholeSamples(tables.track, movie));
        if (tables.video && !video)
            video = id;
    }
    endTogether(kept, View(movie.moovBytes), video);
    const uint64_t mediaEnd = mediaEndOf(kept);
    const Bytes index = buildIndex(View(movie.moovBytes), kept, [](uint64_t offset) { return offset; },
                                   mediaEnd > UINT32_MAX);
    const std::optional<Patch> boxSize = mediaBoxEndingAt(fd, movie, mediaEnd);

    // The cut end goes, the media box ends with the kept media, the index follows it; only
    // then does the old index give way, so that a kill at any moment leaves an index to read.
    truncateTo(fd, mediaEnd);
    if (boxSize)
        writeAt(fd, boxSize->at, boxSize->bytes);
    writeAt(fd, mediaEnd, index);
    syncData(fd);
    if (movie.moov->end() <= mediaEnd) {
        retype(fd, movie.moov->offset, fourcc("free"));
        syncData(fd);
    }
    if (check) {
        const auto path = currentPathOf(fd);
        if (!path)
            throw PlatformError("录屏文件在修复时被删除");
        check(*path, video ? kept.at(*video).samples.size() : 0);
    }
}

}  // namespace tarvo::ffmpeg
