#include "platform/ffmpeg/MovieFinaliser.h"

#include "platform/Error.h"
#include "platform/ffmpeg/BoxFile.h"
#include "platform/ffmpeg/RecordingFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarvo::ffmpeg {

namespace {

using namespace boxes;

// A sample that is not a sync sample (ISO 14496-12, sample flags).
constexpr uint32_t kNonSyncSample = 0x10000;
// Room kept beside the copy when the index goes first: the copy must not fill the volume.
constexpr uint64_t kCopyMarginBytes = 64ull * 1024 * 1024;

// ---- what the fragments say ----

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

// Adds one fragment's samples to their tracks. Returns false when a sample lies outside the
// file's whole boxes (the fragment was cut).
bool readFragment(const TopBox& moof, View payload, uint64_t dataEnd, std::map<uint32_t, Track>& tracks)
{
    uint64_t previousTrafEnd = moof.offset;
    for (const Child& traf : childrenOf(payload)) {
        if (traf.type != fourcc("traf"))
            continue;
        const auto tfhd = childOf(traf.payload, fourcc("tfhd"));
        if (!tfhd)
            invalid("片段缺少 tfhd");
        Reader h(tfhd->payload);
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

        if (const auto tfdt = childOf(traf.payload, fourcc("tfdt"))) {
            Reader t(tfdt->payload);
            const uint64_t decodeTime = (t.u8() == 1) ? (t.skip(3), t.u64()) : (t.skip(3), uint64_t(t.u32()));
            // A gap before this fragment lengthens the last sample, as the muxer meant it.
            if (decodeTime > track.decodeEnd && !track.samples.empty())
                track.samples.back().duration += uint32_t(decodeTime - track.decodeEnd);
            track.decodeEnd = std::max(track.decodeEnd, decodeTime);
        }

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
                if (offset + sample.size > dataEnd)
                    return false;
                offset += sample.size;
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

// ---- the regular index ----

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

uint32_t timescaleOfTrack(View trak)
{
    const auto mdia = childOf(trak, fourcc("mdia"));
    const auto mdhd = mdia ? childOf(mdia->payload, fourcc("mdhd")) : std::nullopt;
    if (!mdhd)
        invalid("轨道缺少 mdhd");
    Reader r(mdhd->payload);
    r.skip(r.u8() == 1 ? 3 + 16 : 3 + 8);
    return r.u32();
}

bool isVideoTrack(View trak)
{
    const auto mdia = childOf(trak, fourcc("mdia"));
    const auto hdlr = mdia ? childOf(mdia->payload, fourcc("hdlr")) : std::nullopt;
    if (!hdlr)
        return false;
    Reader r(hdlr->payload);
    r.skip(8);
    return r.u32() == fourcc("vide");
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

void writeSampleTables(Writer& w, const Child& stbl, const Track& track, const std::function<uint64_t(uint64_t)>& place,
                       bool wideOffsets)
{
    const std::size_t box = w.begin(fourcc("stbl"));
    const auto stsd = childOf(stbl.payload, fourcc("stsd"));
    if (!stsd)
        invalid("轨道缺少样本描述");
    w.bytes(stsd->whole);
    const auto& samples = track.samples;

    std::vector<std::pair<uint32_t, uint32_t>> runs;  // count, value
    auto runsOf = [&](auto value) {
        runs.clear();
        for (const Sample& s : samples) {
            const auto v = uint32_t(value(s));
            if (!runs.empty() && runs.back().second == v)
                ++runs.back().first;
            else
                runs.emplace_back(1, v);
        }
    };
    auto writeRuns = [&](const char (&type)[5], uint32_t versionAndFlags) {
        const std::size_t at = w.begin(fourcc(type));
        w.u32(versionAndFlags);
        w.u32(uint32_t(runs.size()));
        for (const auto& [count, value] : runs) {
            w.u32(count);
            w.u32(value);
        }
        w.end(at);
    };

    runsOf([](const Sample& s) { return s.duration; });
    writeRuns("stts", 0);

    if (std::any_of(samples.begin(), samples.end(), [](const Sample& s) { return !s.sync; })) {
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

    if (std::any_of(samples.begin(), samples.end(), [](const Sample& s) { return s.compositionOffset != 0; })) {
        const bool negative =
            std::any_of(samples.begin(), samples.end(), [](const Sample& s) { return s.compositionOffset < 0; });
        runsOf([](const Sample& s) { return s.compositionOffset; });
        writeRuns("ctts", negative ? 1u << 24 : 0);
    }

    {
        const std::size_t at = w.begin(fourcc("stsc"));
        w.u32(0);
        std::vector<std::pair<uint32_t, uint32_t>> entries;  // first chunk, samples per chunk
        for (std::size_t i = 0; i < track.chunks.size(); ++i)
            if (entries.empty() || entries.back().second != track.chunks[i].samples)
                entries.emplace_back(uint32_t(i + 1), track.chunks[i].samples);
        w.u32(uint32_t(entries.size()));
        for (const auto& [first, count] : entries) {
            w.u32(first);
            w.u32(count);
            w.u32(1);
        }
        w.end(at);
    }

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

    {
        const std::size_t at = w.begin(wideOffsets ? fourcc("co64") : fourcc("stco"));
        w.u32(0);
        w.u32(uint32_t(track.chunks.size()));
        for (const Chunk& chunk : track.chunks) {
            const uint64_t offset = place(chunk.offset);
            if (wideOffsets)
                w.u64(offset);
            else
                w.u32(uint32_t(offset));
        }
        w.end(at);
    }
    w.end(box);
}

struct IndexBuilder {
    const std::map<uint32_t, Track>& tracks;
    const Durations& durations;
    std::function<uint64_t(uint64_t)> place;
    bool wideOffsets = false;
    uint32_t currentTrack = 0;

    void copy(Writer& w, const Child& box)
    {
        const std::size_t at = w.begin(box.type);
        if (box.type == fourcc("trak"))
            currentTrack = trackIdOf(box.payload);
        for (const Child& child : childrenOf(box.payload)) {
            switch (child.type) {
            case fourcc("mvex"):
                break;  // the fragments' defaults: a regular movie has none
            case fourcc("mvhd"):
                writeWithDuration(w, child, durations.movie);
                break;
            case fourcc("tkhd"):
                writeWithDuration(w, child, durations.presented.at(currentTrack));
                break;
            case fourcc("mdhd"):
                writeWithDuration(w, child, durations.media.at(currentTrack));
                break;
            case fourcc("edts"): {
                const std::size_t edts = w.begin(fourcc("edts"));
                for (const Child& entry : childrenOf(child.payload)) {
                    if (entry.type != fourcc("elst")) {
                        w.bytes(entry.whole);
                        continue;
                    }
                    uint64_t ignored = 0;
                    w.bytes(editListFor(entry.payload, durations.media.at(currentTrack), timescaleOf(currentTrack),
                                        durations.movieTimescale, ignored));
                }
                w.end(edts);
                break;
            }
            case fourcc("stbl"):
                writeSampleTables(w, child, tracks.at(currentTrack), place, wideOffsets);
                break;
            case fourcc("trak"):
            case fourcc("mdia"):
            case fourcc("minf"):
                copy(w, child);
                break;
            default:
                w.bytes(child.whole);
            }
        }
        w.end(at);
    }

    std::map<uint32_t, uint32_t> timescales;
    uint32_t timescaleOf(uint32_t track) const { return timescales.at(track); }
};

// ---- the recording as it lies in the file ----

struct Recording {
    TopLevel top;
    std::optional<TopBox> marker;  // grown over the media while the finaliser switches forms
    bool markerSaysRecording = false;
    uint64_t reachedMicros = 0;    // how far the recorder last said the recording had gone
    std::optional<TopBox> moov;  // the first index in the file
    Bytes moovBytes;
    bool fragmented = false;      // that index announces fragments (mvex)
    std::vector<TopBox> fragmentHeaders;
    uint64_t fragmentsEnd = 0;    // after the last whole fragment
};

Recording inspect(int fd)
{
    Recording rec;
    rec.top = scanTopLevel(fd);
    const auto& boxes = rec.top.boxes;
    if (boxes.empty() || boxes.front().type != fourcc("ftyp"))
        return rec;
    if (boxes.size() > 1 && boxes[1].type == fourcc("free") && boxes[1].header == 16 &&
        boxes[1].size >= kMarkerBoxBytes) {
        const Bytes payload = readAt(fd, boxes[1].offset + 16, kRecordingMarker.size());
        const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
        if (text == kRecordingMarker || text == kFinishedMarker) {
            rec.marker = boxes[1];
            rec.markerSaysRecording = text == kRecordingMarker;
            if (boxes[1].size == kMarkerBoxBytes)
                rec.reachedMicros = Reader(readAt(fd, boxes[1].offset + kMarkerReachedAt, 8)).u64();
        }
    }
    for (const TopBox& box : boxes) {
        if (box.type == fourcc("moov") && !rec.moov) {
            rec.moov = box;
            rec.moovBytes = readAt(fd, box.offset, box.size);
            rec.fragmented = childOf(View(rec.moovBytes).subspan(box.header), fourcc("mvex")).has_value();
        } else if (box.type == fourcc("moof")) {
            rec.fragmentHeaders.push_back(box);
        }
    }
    return rec;
}

struct Index {
    Bytes moov;
    uint64_t mediaEnd = 0;
};

// Reads the fragments after the initial index and builds the regular one, its chunk offsets
// mapped through `place`.
class FragmentReader {
public:
    FragmentReader(int fd, const Recording& rec) : rec_(rec)
    {
        const View moov = View(rec.moovBytes).subspan(rec.moov->header);
        if (const auto mvex = childOf(moov, fourcc("mvex")))
            for (const Child& trex : childrenOf(mvex->payload)) {
                if (trex.type != fourcc("trex"))
                    continue;
                Reader r(trex.payload);
                r.skip(4);
                Track& track = tracks_[r.u32()];
                track.defaultDescription = r.u32();
                track.defaultDuration = r.u32();
                track.defaultSize = r.u32();
                track.defaultFlags = r.u32();
            }
        for (const Child& trak : childrenOf(moov))
            if (trak.type == fourcc("trak")) {
                const uint32_t id = trackIdOf(trak.payload);
                tracks_[id];
                timescales_[id] = timescaleOfTrack(trak.payload);
                if (isVideoTrack(trak.payload))
                    videoTrack_ = id;
            }
        const auto mvhd = childOf(moov, fourcc("mvhd"));
        if (!mvhd)
            invalid("缺少 mvhd");
        Reader r(mvhd->payload);
        r.skip(r.u8() == 1 ? 3 + 16 : 3 + 8);
        durations_.movieTimescale = r.u32();

        // Whole fragments after the index: a header, then its media.
        fragmentsEnd_ = rec.moov->end();
        const auto& boxes = rec.top.boxes;
        for (std::size_t i = 0; i < boxes.size(); ++i) {
            if (boxes[i].offset < rec.moov->end())
                continue;
            if (boxes[i].type == fourcc("free")) {
                fragmentsEnd_ = boxes[i].end();  // the marker, or a fragment header freed before
                continue;
            }
            if (boxes[i].type != fourcc("moof") || i + 1 >= boxes.size() || boxes[i + 1].type != fourcc("mdat"))
                break;
            const Bytes header = readAt(fd, boxes[i].offset, boxes[i].size);
            auto kept = tracks_;
            if (!readFragment(boxes[i], View(header).subspan(boxes[i].header), boxes[i + 1].end(), tracks_)) {
                tracks_ = std::move(kept);
                break;
            }
            media_.push_back(boxes[i + 1]);
            fragmentsEnd_ = boxes[i + 1].end();
            ++i;
        }
    }

    // A recording killed while its screen stood still has no media for the still stretch: its
    // last picture then lasts until `reachedMicros` from the start, repeated slot by slot when
    // every picture lasts one slot (a constant-rate track stays constant).
    void extendPictureTo(uint64_t reachedMicros)
    {
        if (!videoTrack_ || reachedMicros == 0)
            return;
        Track& track = tracks_.at(*videoTrack_);
        if (track.samples.empty() || track.chunks.empty())
            return;
        uint64_t media = 0;
        for (const Sample& s : track.samples)
            media += s.duration;
        const uint64_t reached = uint64_t((unsigned __int128)reachedMicros * timescales_.at(*videoTrack_) / 1000000);
        if (reached <= media)
            return;
        const Sample last = track.samples.back();
        const bool constantRate = track.samples.size() > 1 && last.duration > 0 &&
            std::all_of(track.samples.begin(), track.samples.end(),
                        [&](const Sample& s) { return s.duration == last.duration; });
        if (!constantRate) {
            track.samples.back().duration += uint32_t(std::min<uint64_t>(reached - media, UINT32_MAX - last.duration));
            return;
        }
        // The repeats name the last picture's data, each as a chunk of its own.
        const Chunk& lastChunk = track.chunks.back();
        uint64_t lastOffset = lastChunk.offset;
        for (std::size_t i = track.samples.size() - lastChunk.samples; i + 1 < track.samples.size(); ++i)
            lastOffset += track.samples[i].size;
        for (uint64_t slots = (reached - media) / last.duration; slots > 0; --slots) {
            track.samples.push_back(last);
            track.chunks.push_back(Chunk{lastOffset, 1});
        }
    }

    uint64_t fragmentsEnd() const { return fragmentsEnd_; }
    const std::vector<TopBox>& mediaBoxes() const { return media_; }
    bool empty() const
    {
        return std::all_of(tracks_.begin(), tracks_.end(), [](const auto& t) { return t.second.samples.empty(); });
    }

    Bytes build(const std::function<uint64_t(uint64_t)>& place, bool wideOffsets)
    {
        const View moov = View(rec_.moovBytes).subspan(rec_.moov->header);
        durations_.movie = 0;
        for (const Child& trak : childrenOf(moov)) {
            if (trak.type != fourcc("trak"))
                continue;
            const uint32_t id = trackIdOf(trak.payload);
            uint64_t media = 0;
            for (const Sample& s : tracks_.at(id).samples)
                media += s.duration;
            durations_.media[id] = media;
            uint64_t presented = rescale(media, timescales_.at(id), durations_.movieTimescale);
            if (const auto edts = childOf(trak.payload, fourcc("edts")))
                if (const auto elst = childOf(edts->payload, fourcc("elst")))
                    editListFor(elst->payload, media, timescales_.at(id), durations_.movieTimescale, presented);
            durations_.presented[id] = presented;
            durations_.movie = std::max(durations_.movie, presented);
        }
        IndexBuilder builder{tracks_, durations_, place, wideOffsets, 0, timescales_};
        Writer w;
        builder.copy(w, Child{fourcc("moov"), View(rec_.moovBytes), moov});
        return std::move(w.data());
    }

private:
    const Recording& rec_;
    std::map<uint32_t, Track> tracks_;
    std::map<uint32_t, uint32_t> timescales_;
    std::optional<uint32_t> videoTrack_;
    Durations durations_;
    std::vector<TopBox> media_;
    uint64_t fragmentsEnd_ = 0;
};

void setMarkerSize(int fd, const TopBox& marker, uint64_t size)
{
    Writer w;
    w.u64(size);
    writeAt(fd, marker.offset + 8, w.data());
}

// The initial index and the fragment headers inside [from, to) become `free` boxes.
void freeFragmentHeaders(int fd, uint64_t from, uint64_t to)
{
    for (const TopBox& box : scanTopLevel(fd, from, to).boxes)
        if (box.type == fourcc("moov") || box.type == fourcc("moof"))
            retype(fd, box.offset, fourcc("free"));
}

// The last write: the marker box its own size again and saying "completed", in one piece.
void completeMarker(int fd, const TopBox& marker)
{
    Writer w;
    w.u64(kMarkerBoxBytes);
    w.bytes(View(reinterpret_cast<const uint8_t*>(kFinishedMarker.data()), kFinishedMarker.size()));
    writeAt(fd, marker.offset + 8, w.data());
    syncData(fd);
}

void finishInPlace(int fd, const Recording& rec, FragmentReader& fragments, const StepHook& afterStep)
{
    const uint64_t end = fragments.fragmentsEnd();
    // A cut fragment, or an index appended by a finalisation that was stopped: the fragments
    // before it are the recording.
    if (rec.top.fileSize > end) {
        if (::ftruncate(fd, off_t(end)) != 0)
            systemFailure("写入文件索引", errno);
        syncData(fd);
    }
    const bool wide = end > UINT32_MAX;
    const Bytes moov = fragments.build([](uint64_t offset) { return offset; }, wide);
    try {
        writeAt(fd, end, moov);
        syncData(fd);
    } catch (...) {
        // The fragmented form stays as it was: no half index after it.
        if (::ftruncate(fd, off_t(end)) == 0)
            ::fdatasync(fd);
        throw;
    }
    if (afterStep)
        afterStep(FinaliseStep::indexAppended);
    setMarkerSize(fd, *rec.marker, end - rec.marker->offset);
    syncData(fd);
    if (afterStep)
        afterStep(FinaliseStep::mediaHidden);
    freeFragmentHeaders(fd, rec.marker->offset + kMarkerBoxBytes, end);
    syncData(fd);
    if (afterStep)
        afterStep(FinaliseStep::fragmentHeadersFreed);
    completeMarker(fd, *rec.marker);
    if (afterStep)
        afterStep(FinaliseStep::markerCleared);
}

// The regular movie with its index first, written beside the file and renamed over it. False
// when that is not cheap here (too large, too little room, the file gone); the file is then
// untouched.
bool finishBeside(int fd, const Recording& rec, FragmentReader& fragments)
{
    const auto path = currentPathOf(fd);
    const uint64_t size = fragments.fragmentsEnd();
    struct statvfs volume {};
    if (!path || size > kIndexFirstLimitBytes || ::fstatvfs(fd, &volume) != 0 ||
        uint64_t(volume.f_bavail) * volume.f_frsize < size + kCopyMarginBytes)
        return false;
    const TopBox& ftyp = rec.top.boxes.front();

    // New places of the media boxes: one after the other behind the index.
    std::vector<std::pair<TopBox, uint64_t>> moves;
    // File type, the marker (finished), the index, the media.
    const uint64_t indexAt = ftyp.size + kMarkerBoxBytes;
    auto placeAfter = [&](uint64_t indexSize) {
        moves.clear();
        uint64_t at = indexAt + indexSize;
        for (const TopBox& mdat : fragments.mediaBoxes()) {
            moves.emplace_back(mdat, at);
            at += mdat.size;
        }
        return at;
    };
    auto place = [&](uint64_t offset) {
        for (const auto& [mdat, to] : moves)
            if (offset >= mdat.offset && offset < mdat.end())
                return to + (offset - mdat.offset);
        invalid("样本不在媒体数据中");
    };
    // The index's size does not depend on the offsets in it.
    placeAfter(0);
    const uint64_t indexSize = fragments.build(place, false).size();
    placeAfter(indexSize);
    const Bytes moov = fragments.build(place, false);

    const auto temporary = besidePath(*path);
    struct stat info {};
    ::fstat(fd, &info);
    FileDescriptor out(::open(temporary.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, info.st_mode & 07777));
    if (!out)
        return false;
    try {
        writeAt(out.get(), 0, readAt(fd, ftyp.offset, ftyp.size));
        writeAt(out.get(), ftyp.size, markerBox(kFinishedMarker));
        writeAt(out.get(), indexAt, moov);
        for (const auto& [mdat, to] : moves) {
            loff_t from = off_t(mdat.offset);
            loff_t into = off_t(to);
            uint64_t left = mdat.size;
            while (left > 0) {
                const ssize_t n = ::copy_file_range(fd, &from, out.get(), &into, std::size_t(left), 0);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    systemFailure("写入文件索引", n < 0 ? errno : EIO);
                left -= uint64_t(n);
            }
        }
        syncData(out.get());
        if (::rename(temporary.c_str(), path->c_str()) != 0)
            systemFailure("写入文件索引", errno);
    } catch (...) {
        ::unlink(temporary.c_str());
        return false;
    }
    FileDescriptor folder(::open(path->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder)
        ::fsync(folder.get());
    return true;
}

void finishFromFragments(int fd, const Recording& rec, FragmentReader& fragments, IndexPlacement placement,
                         const StepHook& afterStep)
{
    if (placement == IndexPlacement::beforeMediaWhenCheap && finishBeside(fd, rec, fragments))
        return;
    finishInPlace(fd, rec, fragments, afterStep);
}

// A finalisation stopped while the marker box covered the media: the regular index is in
// place; what is hidden under the marker is freed and the marker shrunk back.
void finishHidden(int fd, const Recording& rec)
{
    freeFragmentHeaders(fd, rec.marker->offset + kMarkerBoxBytes, rec.marker->end());
    syncData(fd);
    completeMarker(fd, *rec.marker);
}

IndexPlacement placementFor(int fd, const Recording& rec)
{
    // QuickTime movies are editing masters: the index goes after the media, as when recorded.
    const Bytes ftyp = readAt(fd, rec.top.boxes.front().offset + 8, 4);
    return std::equal(ftyp.begin(), ftyp.end(), "qt  ") ? IndexPlacement::afterMedia
                                                         : IndexPlacement::beforeMediaWhenCheap;
}

}  // namespace

Bytes markerBox(std::string_view text)
{
    Writer w;
    w.u32(1);
    w.u32(fourcc("free"));
    w.u64(kMarkerBoxBytes);
    w.bytes(View(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    w.u64(0);
    return std::move(w.data());
}

Bytes markerReached(uint64_t microseconds)
{
    Writer w;
    w.u64(microseconds);
    return std::move(w.data());
}

std::filesystem::path besidePath(const std::filesystem::path& file)
{
    return file.parent_path() / ("." + file.filename().string() + ".tarvo-index");
}

void finaliseRecording(int fd, IndexPlacement placement, const StepHook& afterStep)
{
    const Recording rec = inspect(fd);
    if (!rec.marker || !rec.moov || !rec.fragmented)
        invalid("不是正在录制的文件");
    FragmentReader fragments(fd, rec);
    finishFromFragments(fd, rec, fragments, placement, afterStep);
}

RecordingState recordingStateOf(int fd)
{
    const Recording rec = inspect(fd);
    if (!rec.marker)
        return RecordingState::notOurs;
    return rec.markerSaysRecording ? RecordingState::unfinished : RecordingState::finished;
}

void finishInterrupted(int fd)
{
    const Recording rec = inspect(fd);
    if (!rec.marker || !rec.markerSaysRecording)
        invalid("不是未完成的录屏");
    if (rec.marker->size > kMarkerBoxBytes) {
        finishHidden(fd, rec);
        return;
    }
    if (!rec.moov || !rec.fragmented)
        invalid("缺少文件索引，没有可恢复的画面");
    FragmentReader fragments(fd, rec);
    if (fragments.empty())
        invalid("没有完整的片段，没有可恢复的画面");
    fragments.extendPictureTo(rec.reachedMicros);
    finishFromFragments(fd, rec, fragments, placementFor(fd, rec), {});
}

}  // namespace tarvo::ffmpeg
