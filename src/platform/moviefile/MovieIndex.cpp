#include "platform/moviefile/MovieIndex.h"

#include "platform/Error.h"

#include <algorithm>
#include <optional>

namespace tarvo::ffmpeg::movie {

using namespace boxes;

namespace {

// A sample that is not a sync sample (ISO 14496-12, sample flags).
constexpr uint32_t kNonSyncSample = 0x10000;


struct Durations {
    uint32_t movieTimescale = 1000;
    uint64_t movie = 0;
    std::map<uint32_t, uint64_t> media;      // per track, in its own timescale
    std::map<uint32_t, uint64_t> presented;  // per track, in the movie's timescale
};

// Rounded up, as FFmpeg writes these durations: an edit rounded down would cut the last
// picture short of its full duration in every reader.
uint64_t rescale(uint64_t value, uint32_t from, uint32_t to)
{
    return from == 0 ? 0 : uint64_t(((unsigned __int128)value * to + from - 1) / from);
}

// The edit list again, its media edits lasting to the end of the media.
Bytes editListFor(View elst, uint64_t mediaDuration, uint32_t mediaScale, uint32_t movieScale, uint64_t& presented)
{
    Reader r(elst);
    const uint8_t version = r.u8();
    r.skip(3);
    const uint32_t count = r.u32();
    Writer w;
    const std::size_t box = w.begin(fourcc("elst"));
    w.u32(uint32_t(version) << 24);
    w.u32(count);
    presented = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t segment = version == 1 ? r.u64() : r.u32();
        const int64_t mediaTime = version == 1 ? int64_t(r.u64()) : int64_t(int32_t(r.u32()));
        const uint32_t rate = r.u32();
        if (mediaTime >= 0)
            segment = rescale(mediaDuration > uint64_t(mediaTime) ? mediaDuration - uint64_t(mediaTime) : 0,
                              mediaScale, movieScale);
        presented += segment;
        if (version == 1) {
            w.u64(segment);
            w.u64(uint64_t(mediaTime));
        } else {
            w.u32(uint32_t(std::min<uint64_t>(segment, UINT32_MAX)));
            w.u32(uint32_t(mediaTime));
        }
        w.u32(rate);
    }
    w.end(box);
    return std::move(w.data());
}

// A header box (mvhd, tkhd, mdhd) again with a new duration.
void writeWithDuration(Writer& w, const Child& box, uint64_t duration)
{
    Bytes copy(box.whole.begin(), box.whole.end());
    const std::size_t header = box.whole.size() - box.payload.size();
    const uint8_t version = box.payload.empty() ? 0 : box.payload[0];
    // Where the duration field is: after version and flags, the two times, and the timescale
    // (mvhd, mdhd) or the track id and a reserved word (tkhd).
    const std::size_t afterTimes = 4 + (version == 1 ? 16 : 8);
    const std::size_t at = header + afterTimes + (box.type == fourcc("tkhd") ? 8 : 4);
    if (at + (version == 1 ? 8 : 4) > copy.size())
        invalid("盒子内容被截断");
    if (version == 1) {
        for (int i = 0; i < 8; ++i)
            copy[at + i] = uint8_t(duration >> (56 - 8 * i));
    } else {
        const auto d = uint32_t(std::min<uint64_t>(duration, UINT32_MAX));
        for (int i = 0; i < 4; ++i)
            copy[at + i] = uint8_t(d >> (24 - 8 * i));
    }
    w.bytes(copy);
}

// Equal values of consecutive samples as (count, value) pairs, as the time-to-sample and the
// composition offset tables list them.
using Runs = std::vector<std::pair<uint32_t, uint32_t>>;

template <typename ValueOf>
Runs runsOf(const std::vector<Sample>& samples, ValueOf value)
{
    Runs runs;
    for (const Sample& s : samples) {
        const auto v = uint32_t(value(s));
        if (!runs.empty() && runs.back().second == v)
            ++runs.back().first;
        else
            runs.emplace_back(1, v);
    }
    return runs;
}

void writeRuns(Writer& w, uint32_t type, uint32_t versionAndFlags, const Runs& runs)
{
    const std::size_t at = w.begin(type);
    w.u32(versionAndFlags);
    w.u32(uint32_t(runs.size()));
    for (const auto& [count, value] : runs) {
        w.u32(count);
        w.u32(value);
    }
    w.end(at);
}

// `stts`: each sample's decode duration.
void writeTimeToSample(Writer& w, const std::vector<Sample>& samples)
{
    writeRuns(w, fourcc("stts"), 0, runsOf(samples, [](const Sample& s) { return s.duration; }));
}

// `stss`: the sync samples by number, written only when some sample is not one.
void writeSyncSamples(Writer& w, const std::vector<Sample>& samples)
{
    if (std::all_of(samples.begin(), samples.end(), [](const Sample& s) { return s.sync; }))
        return;
    const std::size_t at = w.begin(fourcc("stss"));
    w.u32(0);
    const std::size_t countAt = w.data().size();
    w.u32(0);
    uint32_t count = 0;
    for (std::size_t i = 0; i < samples.size(); ++i)
        if (samples[i].sync) {
            w.u32(uint32_t(i + 1));
            ++count;
        }
    for (int i = 0; i < 4; ++i)
        w.data()[countAt + i] = uint8_t(count >> (24 - 8 * i));
    w.end(at);
}

// `ctts`: written only when some sample has an offset; version 1 holds negative ones.
void writeCompositionOffsets(Writer& w, const std::vector<Sample>& samples)
{
    if (std::all_of(samples.begin(), samples.end(), [](const Sample& s) { return s.compositionOffset == 0; }))
        return;
    const bool negative =
        std::any_of(samples.begin(), samples.end(), [](const Sample& s) { return s.compositionOffset < 0; });
    writeRuns(w, fourcc("ctts"), negative ? 1u << 24 : 0,
              runsOf(samples, [](const Sample& s) { return s.compositionOffset; }));
}

// `stsc`: samples per chunk, one entry where the count changes (all in sample description 1).
void writeSampleToChunk(Writer& w, const std::vector<Chunk>& chunks)
{
    const std::size_t at = w.begin(fourcc("stsc"));
    w.u32(0);
    std::vector<std::pair<uint32_t, uint32_t>> entries;  // first chunk, samples per chunk
    for (std::size_t i = 0; i < chunks.size(); ++i)
        if (entries.empty() || entries.back().second != chunks[i].samples)
            entries.emplace_back(uint32_t(i + 1), chunks[i].samples);
    w.u32(uint32_t(entries.size()));
    for (const auto& [first, count] : entries) {
        w.u32(first);
        w.u32(count);
        w.u32(1);
    }
    w.end(at);
}

// `stsz`: one size for all when they are equal, else each sample's.
void writeSampleSizes(Writer& w, const std::vector<Sample>& samples)
{
    const std::size_t at = w.begin(fourcc("stsz"));
    w.u32(0);
    const bool uniform = !samples.empty() && std::all_of(samples.begin(), samples.end(), [&](const Sample& s) {
        return s.size == samples.front().size;
    });
    w.u32(uniform ? samples.front().size : 0);
    w.u32(uint32_t(samples.size()));
    if (!uniform)
        for (const Sample& s : samples)
            w.u32(s.size);
    w.end(at);
}

// `stco`, or `co64` for offsets past 4 GiB: where each chunk lies, mapped through `place`.
void writeChunkOffsets(Writer& w, const std::vector<Chunk>& chunks, const std::function<uint64_t(uint64_t)>& place,
                       bool wideOffsets)
{
    const std::size_t at = w.begin(wideOffsets ? fourcc("co64") : fourcc("stco"));
    w.u32(0);
    w.u32(uint32_t(chunks.size()));
    for (const Chunk& chunk : chunks) {
        const uint64_t offset = place(chunk.offset);
        if (wideOffsets)
            w.u64(offset);
        else
            w.u32(uint32_t(offset));
    }
    w.end(at);
}

// The track's sample tables, after the sample descriptions copied from `stbl`.
void writeSampleTables(Writer& w, const Child& stbl, const Track& track, const std::function<uint64_t(uint64_t)>& place,
                       bool wideOffsets)
{
    const std::size_t box = w.begin(fourcc("stbl"));
    const auto stsd = childOf(stbl.payload, fourcc("stsd"));
    if (!stsd)
        invalid("轨道缺少样本描述");
    w.bytes(stsd->whole);
    writeTimeToSample(w, track.samples);
    writeSyncSamples(w, track.samples);
    writeCompositionOffsets(w, track.samples);
    writeSampleToChunk(w, track.chunks);
    writeSampleSizes(w, track.samples);
    writeChunkOffsets(w, track.chunks, place, wideOffsets);
    w.end(box);
}

struct IndexBuilder {
    const std::map<uint32_t, Track>& tracks;
    const Durations& durations;
    std::function<uint64_t(uint64_t)> place;
    bool wideOffsets = false;
    std::map<uint32_t, uint32_t> timescales;
    std::optional<uint32_t> currentTrack;

    // The index of one track, and of the movie around it: `moov` > `trak` > `mdia` > `minf`,
    // each where it belongs and nowhere else (a track's boxes outside a track, or a track
    // inside a track, are not a movie's).
    void copy(Writer& w, const Child& box, int depth = 0)
    {
        const std::size_t at = w.begin(box.type);
        if (box.type == fourcc("trak")) {
            currentTrack = trackIdOf(box.payload);
            if (!tracks.count(*currentTrack) || !timescales.count(*currentTrack))
                invalid("轨道不在文件索引中");
        }
        for (const Child& child : childrenOf(box.payload)) {
            const bool inTrack = depth > 0 && currentTrack;
            switch (child.type) {
            case fourcc("mvex"):
                break;  // the fragments' defaults: a regular movie has none
            case fourcc("mvhd"):
                if (depth != 0)
                    invalid("mvhd 不在 moov 中");
                writeWithDuration(w, child, durations.movie);
                break;
            case fourcc("tkhd"):
                if (!inTrack)
                    invalid("tkhd 不在轨道中");
                writeWithDuration(w, child, durations.presented.at(*currentTrack));
                break;
            case fourcc("mdhd"):
                if (!inTrack)
                    invalid("mdhd 不在轨道中");
                writeWithDuration(w, child, durations.media.at(*currentTrack));
                break;
            case fourcc("edts"): {
                if (!inTrack)
                    invalid("edts 不在轨道中");
                const std::size_t edts = w.begin(fourcc("edts"));
                for (const Child& entry : childrenOf(child.payload)) {
                    if (entry.type != fourcc("elst")) {
                        w.bytes(entry.whole);
                        continue;
                    }
                    uint64_t ignored = 0;
                    w.bytes(editListFor(entry.payload, durations.media.at(*currentTrack),
                                        timescales.at(*currentTrack), durations.movieTimescale, ignored));
                }
                w.end(edts);
                break;
            }
            case fourcc("stbl"):
                if (!inTrack || depth != 3)
                    invalid("stbl 不在轨道的 minf 中");
                writeSampleTables(w, child, tracks.at(*currentTrack), place, wideOffsets);
                break;
            case fourcc("trak"):
            case fourcc("mdia"):
            case fourcc("minf"): {
                // Where each of them belongs: a track in the movie, its media in it, the
                // media's information in that; the depth bounds the recursion too.
                const int expected = child.type == fourcc("trak") ? 0 : child.type == fourcc("mdia") ? 1 : 2;
                if (depth != expected)
                    invalid("轨道盒子的嵌套无效");
                copy(w, child, depth + 1);
                if (child.type == fourcc("trak"))
                    currentTrack.reset();
                break;
            }
            default:
                w.bytes(child.whole);
            }
        }
        w.end(at);
    }
};

}  // namespace

uint64_t mediaDurationOf(const Track& track)
{
    uint64_t media = 0;
    for (const Sample& s : track.samples)
        media += s.duration;
    return media;
}

uint64_t checkedLength(const Track& track, uint32_t timescale)
{
    const uint64_t media = mediaDurationOf(track);
    if (timescale == 0 || media / timescale > kLongestRecordingSeconds)
        invalid("轨道时长超出录屏可能的长度");
    return media;
}

uint32_t trackIdOf(View trak)
{
    const auto tkhd = childOf(trak, fourcc("tkhd"));
    if (!tkhd)
        invalid("轨道缺少 tkhd");
    Reader r(tkhd->payload);
    const uint8_t version = r.u8();
    r.skip(3 + (version == 1 ? 16 : 8));
    return r.u32();
}

uint32_t timescaleOfTrack(View trak)
{
    const auto mdia = childOf(trak, fourcc("mdia"));
    const auto mdhd = mdia ? childOf(mdia->payload, fourcc("mdhd")) : std::nullopt;
    if (!mdhd)
        invalid("轨道缺少 mdhd");
    Reader r(mdhd->payload);
    r.skip(r.u8() == 1 ? 3 + 16 : 3 + 8);
    const uint32_t timescale = r.u32();
    if (timescale == 0)
        invalid("轨道的时间刻度为 0");
    return timescale;
}


namespace {

std::optional<uint32_t> handlerOf(View trak)
{
    const auto mdia = childOf(trak, fourcc("mdia"));
    const auto hdlr = mdia ? childOf(mdia->payload, fourcc("hdlr")) : std::nullopt;
    if (!hdlr)
        return std::nullopt;
    Reader r(hdlr->payload);
    r.skip(8);
    return r.u32();
}

}  // namespace

bool isVideoTrack(View trak) { return handlerOf(trak) == fourcc("vide"); }
bool isSoundTrack(View trak) { return handlerOf(trak) == fourcc("soun"); }

uint32_t movieTimescaleOf(View moov)
{
    const auto mvhd = childOf(moov, fourcc("mvhd"));
    if (!mvhd)
        invalid("缺少 mvhd");
    Reader r(mvhd->payload);
    r.skip(r.u8() == 1 ? 3 + 16 : 3 + 8);
    const uint32_t timescale = r.u32();
    if (timescale == 0)
        invalid("影片的时间刻度为 0");
    return timescale;
}

uint64_t presentedEnd(View trak, uint64_t mediaDuration, uint32_t movieTimescale)
{
    const uint32_t timescale = timescaleOfTrack(trak);
    const auto edts = childOf(trak, fourcc("edts"));
    const auto elst = edts ? childOf(edts->payload, fourcc("elst")) : std::nullopt;
    if (!elst)
        return mediaDuration;
    Reader r(elst->payload);
    const uint8_t version = r.u8();
    r.skip(3);
    uint64_t empty = 0;
    for (uint32_t count = r.u32(); count > 0; --count) {
        const uint64_t segment = version == 1 ? r.u64() : r.u32();
        const int64_t mediaTime = version == 1 ? int64_t(r.u64()) : int64_t(int32_t(r.u32()));
        r.skip(4);
        if (mediaTime >= 0) {
            const uint64_t skipped = std::min(uint64_t(mediaTime), mediaDuration);
            return empty + mediaDuration - skipped;
        }
        empty += movieTimescale == 0 ? 0 : uint64_t((unsigned __int128)segment * timescale / movieTimescale);
    }
    return empty + mediaDuration;
}

std::optional<int> aacChannelsOf(View trak)
{
    const auto mdia = childOf(trak, fourcc("mdia"));
    const auto minf = mdia ? childOf(mdia->payload, fourcc("minf")) : std::nullopt;
    const auto stbl = minf ? childOf(minf->payload, fourcc("stbl")) : std::nullopt;
    const auto stsd = stbl ? childOf(stbl->payload, fourcc("stsd")) : std::nullopt;
    if (!stsd)
        return std::nullopt;
    Reader r(stsd->payload);
    r.skip(4);
    if (r.u32() != 1)
        return std::nullopt;
    r.skip(4);
    if (r.u32() != fourcc("mp4a"))
        return std::nullopt;
    // Reserved and data reference, then (the same in QuickTime's first two versions) version,
    // revision, vendor and the channel count; version 2 keeps the count elsewhere.
    r.skip(6 + 2);
    if (r.u32() >> 16 == 2)
        return std::nullopt;
    r.skip(4);
    const uint32_t channels = r.u32() >> 16;
    if (channels < 1 || channels > 8)
        return std::nullopt;
    return int(channels);
}

namespace {

// A track fragment's header (`tfhd`), read from its start: flags, then the track's id.
Reader trackFragmentHeader(const Child& traf)
{
    const auto tfhd = childOf(traf.payload, fourcc("tfhd"));
    if (!tfhd)
        invalid("片段缺少 tfhd");
    return Reader(tfhd->payload);
}

}  // namespace

bool readFragment(const TopBox& moof, View payload, uint64_t dataEnd, std::map<uint32_t, Track>& tracks)
{
    uint64_t previousTrafEnd = moof.offset;
    for (const Child& traf : childrenOf(payload)) {
        if (traf.type != fourcc("traf"))
            continue;
        Reader h = trackFragmentHeader(traf);
        const uint32_t flags = h.u32() & 0xffffff;
        const auto found = tracks.find(h.u32());
        if (found == tracks.end())
            invalid("片段属于未知的轨道");
        Track& track = found->second;
        uint64_t base = (flags & 0x20000) ? moof.offset : previousTrafEnd;
        if (flags & 0x1)
            base = h.u64();
        if (flags & 0x2)
            h.u32();  // one sample description: the recorder never changes it
        const uint32_t duration = (flags & 0x8) ? h.u32() : track.defaultDuration;
        const uint32_t size = (flags & 0x10) ? h.u32() : track.defaultSize;
        const uint32_t sampleFlags = (flags & 0x20) ? h.u32() : track.defaultFlags;

        std::optional<uint64_t> decodeTime;
        if (const auto tfdt = childOf(traf.payload, fourcc("tfdt"))) {
            Reader t(tfdt->payload);
            decodeTime = (t.u8() == 1) ? (t.skip(3), t.u64()) : (t.skip(3), uint64_t(t.u32()));
        }
        // A gap before this fragment's first sample lengthens the last one, as the muxer meant
        // it; runs emptied by a cut (lowerRunCounts) leave no gap.
        const auto followGap = [&] {
            if (!decodeTime)
                return;
            // One the last sample's duration field cannot hold is not the muxer's.
            if (*decodeTime > track.decodeEnd && !track.samples.empty()) {
                Sample& last = track.samples.back();
                if (*decodeTime - track.decodeEnd > UINT32_MAX - last.duration)
                    invalid("片段的解码时间超出范围");
                last.duration += uint32_t(*decodeTime - track.decodeEnd);
            }
            track.decodeEnd = std::max(track.decodeEnd, *decodeTime);
            decodeTime.reset();
        };

        uint64_t next = base;
        for (const Child& trun : childrenOf(traf.payload)) {
            if (trun.type != fourcc("trun"))
                continue;
            Reader r(trun.payload);
            const uint8_t version = r.u8();
            const uint32_t runFlags = (uint32_t(r.u8()) << 16) | (uint32_t(r.u8()) << 8) | r.u8();
            const uint32_t count = r.u32();
            uint64_t offset = next;
            if (runFlags & 0x1)
                offset = base + uint64_t(int64_t(int32_t(r.u32())));
            const std::optional<uint32_t> firstFlags =
                (runFlags & 0x4) ? std::optional<uint32_t>(r.u32()) : std::nullopt;
            // Checked before any sample is listed: each takes its fields in the run and at
            // least a byte of media, and the run must have room for them.
            const std::size_t fieldBytes = 4 * std::size_t(bool(runFlags & 0x100) + bool(runFlags & 0x200) +
                                                           bool(runFlags & 0x400) + bool(runFlags & 0x800));
            if (offset > dataEnd || count > dataEnd - offset ||
                uint64_t(count) * fieldBytes > trun.payload.size() - r.position())
                return false;
            if (count > kMostSamples - track.samples.size())
                invalid("样本数量超出范围");
            Chunk chunk{offset, count};
            for (uint32_t i = 0; i < count; ++i) {
                Sample sample;
                sample.duration = (runFlags & 0x100) ? r.u32() : duration;
                sample.size = (runFlags & 0x200) ? r.u32() : size;
                uint32_t f = (runFlags & 0x400) ? r.u32() : sampleFlags;
                if (i == 0 && firstFlags)
                    f = *firstFlags;
                if (runFlags & 0x800) {
                    const uint32_t cts = r.u32();
                    sample.compositionOffset = version == 0 ? int32_t(std::min<uint32_t>(cts, INT32_MAX)) : int32_t(cts);
                }
                sample.sync = !(f & kNonSyncSample);
                if (sample.size == 0 || sample.size > dataEnd - offset)
                    return false;
                offset += sample.size;
                followGap();
                track.samples.push_back(sample);
                track.decodeEnd += sample.duration;
            }
            if (count > 0)
                track.chunks.push_back(chunk);
            next = offset;
        }
        previousTrafEnd = next;
    }
    return true;
}

std::vector<std::pair<uint64_t, uint32_t>> lowerRunCounts(const TopBox& moof, View payload, uint32_t track,
                                                          std::size_t& keep)
{
    std::vector<std::pair<uint64_t, uint32_t>> changes;
    const uint64_t payloadAt = moof.offset + moof.header;
    for (const Child& traf : childrenOf(payload)) {
        if (traf.type != fourcc("traf"))
            continue;
        Reader h = trackFragmentHeader(traf);
        h.u32();  // flags
        if (h.u32() != track)
            continue;
        for (const Child& trun : childrenOf(traf.payload)) {
            if (trun.type != fourcc("trun"))
                continue;
            Reader r(trun.payload);
            r.u32();  // version and flags
            const uint32_t count = r.u32();
            const uint32_t kept = uint32_t(std::min<std::size_t>(count, keep));
            keep -= kept;
            if (kept != count)
                changes.emplace_back(payloadAt + uint64_t(trun.payload.data() + 4 - payload.data()), kept);
        }
    }
    return changes;
}

void keepFirst(Track& track, std::size_t count)
{
    track.samples.resize(std::min(count, track.samples.size()));
    std::size_t counted = 0;
    std::size_t chunks = 0;
    while (chunks < track.chunks.size() && counted < track.samples.size()) {
        Chunk& chunk = track.chunks[chunks++];
        chunk.samples = uint32_t(std::min<std::size_t>(chunk.samples, track.samples.size() - counted));
        counted += chunk.samples;
    }
    track.chunks.resize(chunks);
}

void endTogether(Tracks& tracks, View moovBox, std::optional<uint32_t> video)
{
    const auto top = childrenOf(moovBox);
    if (top.empty() || top.front().type != fourcc("moov"))
        invalid("缺少 moov");
    const View moov = top.front().payload;
    const uint32_t movieTimescale = movieTimescaleOf(moov);
    // Each track compared by where its presentation ends, since a sound encoder's priming
    // lies in the media before the edit list starts it: by media alone the sound would seem
    // a packet longer than it plays.
    struct Timing {
        uint32_t scale = 0;
        __int128 presented = 0;  // the presentation's end, in `scale`
        __int128 lead = 0;       // media before the presentation starts (less empty edits)
    };
    std::map<uint32_t, Timing> timings;
    for (const Child& trak : childrenOf(moov)) {
        if (trak.type != fourcc("trak"))
            continue;
        const uint32_t id = trackIdOf(trak.payload);
        const auto track = tracks.find(id);
        if (track == tracks.end())
            continue;
        const uint64_t media = checkedLength(track->second, timescaleOfTrack(trak.payload));
        const uint64_t presented = presentedEnd(trak.payload, media, movieTimescale);
        timings[id] = Timing{timescaleOfTrack(trak.payload), presented, __int128(media) - __int128(presented)};
    }
    // The shortest presentation's end, as units of its timescale; compared across timescales
    // exactly.
    __int128 endUnits = 0;
    uint32_t endScale = 0;
    for (const auto& [id, track] : tracks) {
        const auto timing = timings.find(id);
        if (timing == timings.end() || track.samples.empty() || timing->second.scale == 0 ||
            timing->second.presented <= 0)
            throw PlatformError("文件被截断，没有完整的画面或声音可以保留");
        const Timing& t = timing->second;
        if (endScale == 0 || t.presented * endScale < endUnits * t.scale) {
            endUnits = t.presented;
            endScale = t.scale;
        }
    }
    for (auto& [id, track] : tracks) {
        const Timing& t = timings.at(id);
        std::size_t kept = 0;
        __int128 start = 0;  // in media, where sample `kept` starts
        while (kept < track.samples.size() && (start - t.lead) * endScale < endUnits * t.scale)
            start += track.samples[kept++].duration;
        keepFirst(track, kept);
        const __int128 endHere = (endUnits * t.scale + endScale - 1) / endScale + t.lead;
        // A still picture lasting past the end is shortened, down to the pictures' usual
        // length at most: a constant-rate track stays constant, within a frame of the end.
        if (id == video && start > endHere && kept >= 2) {
            const uint32_t usual = track.samples[kept - 2].duration;
            Sample& last = track.samples.back();
            if (last.duration > usual)
                last.duration -= uint32_t(std::min<__int128>(start - endHere, last.duration - usual));
        }
    }
}

Bytes buildIndex(View moovBox, const Tracks& tracks, const std::function<uint64_t(uint64_t)>& place, bool wideOffsets)
{
    const auto top = childrenOf(moovBox);
    if (top.empty() || top.front().type != fourcc("moov"))
        invalid("缺少 moov");
    const View moov = top.front().payload;
    Durations durations;
    std::map<uint32_t, uint32_t> timescales;
    durations.movieTimescale = movieTimescaleOf(moov);
    for (const Child& trak : childrenOf(moov)) {
        if (trak.type != fourcc("trak"))
            continue;
        const uint32_t id = trackIdOf(trak.payload);
        const uint32_t timescale = timescaleOfTrack(trak.payload);
        const auto track = tracks.find(id);
        if (track == tracks.end() || !timescales.emplace(id, timescale).second)
            invalid("轨道编号无效");
        const uint64_t media = checkedLength(track->second, timescale);
        durations.media[id] = media;
        uint64_t presented = rescale(media, timescale, durations.movieTimescale);
        if (const auto edts = childOf(trak.payload, fourcc("edts")))
            if (const auto elst = childOf(edts->payload, fourcc("elst")))
                editListFor(elst->payload, media, timescale, durations.movieTimescale, presented);
        durations.presented[id] = presented;
        durations.movie = std::max(durations.movie, presented);
    }
    // Edit lists are copied with their empty edits: none may make the movie longer than a
    // recording can be.
    if (durations.movie / durations.movieTimescale > kLongestRecordingSeconds)
        invalid("影片时长超出录屏可能的长度");
    IndexBuilder builder{tracks, durations, place, wideOffsets, timescales, std::nullopt};
    Writer w;
    builder.copy(w, top.front());
    return std::move(w.data());
}

}  // namespace tarvo::ffmpeg::movie
