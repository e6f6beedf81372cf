#include "platform/moviefile/MovieFinaliser.h"

#include "platform/Error.h"
#include "platform/moviefile/BoxFile.h"
#include "platform/moviefile/MovieIndex.h"
#include "platform/moviefile/RecordingFile.h"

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
using namespace movie;

// Room kept beside the copy when the index goes first: the copy must not fill the volume.
constexpr uint64_t kCopyMarginBytes = 64ull * 1024 * 1024;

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

// The file type's box and the marker after it, read from the first bytes alone: a file that
// does not start so is not ours, however large it is or says it is.
std::optional<TopBox> markerOf(int fd, bool& recording, uint64_t& reachedMicros)
{
    // Larger than any file type box a muxer writes.
    constexpr uint64_t kMostFileTypeBytes = 4096;
    const uint64_t fileSize = sizeOf(fd);
    if (fileSize < 8 + kMarkerBoxBytes)
        return std::nullopt;
    const Bytes first = readAt(fd, 0, 8);
    Reader ftyp(first);
    const uint64_t ftypSize = ftyp.u32();
    if (ftyp.u32() != fourcc("ftyp") || ftypSize < 8 || ftypSize > kMostFileTypeBytes ||
        fileSize - ftypSize < kMarkerBoxBytes)
        return std::nullopt;
    const Bytes head = readAt(fd, ftypSize, kMarkerBoxBytes);
    Reader r(head);
    const uint32_t small = r.u32();
    const uint32_t type = r.u32();
    const uint64_t size = r.u64();
    const std::string_view text(reinterpret_cast<const char*>(head.data()) + 16, kRecordingMarker.size());
    if (small != 1 || type != fourcc("free") || size < kMarkerBoxBytes || size > fileSize - ftypSize ||
        (text != kRecordingMarker && text != kFinishedMarker))
        return std::nullopt;
    recording = text == kRecordingMarker;
    r.skip(kRecordingMarker.size());
    reachedMicros = size == kMarkerBoxBytes ? r.u64() : 0;
    return TopBox{fourcc("free"), ftypSize, size, 16};
}

Recording inspect(int fd)
{
    Recording rec;
    rec.marker = markerOf(fd, rec.markerSaysRecording, rec.reachedMicros);
    if (!rec.marker)
        return rec;
    rec.top = scanTopLevel(fd);
    for (const TopBox& box : rec.top.boxes) {
        if (box.type == fourcc("moov") && !rec.moov) {
            rec.moov = box;
            rec.moovBytes = readIndexBox(fd, box);
            rec.fragmented = childOf(View(rec.moovBytes).subspan(box.header), fourcc("mvex")).has_value();
        } else if (box.type == fourcc("moof")) {
            rec.fragmentHeaders.push_back(box);
        }
    }
    return rec;
}

// A picture may outlast the longest sound by what a kill loses of the sound (its last
// fragment, an encoder behind the other), and a sound track's media its packets by that much
// of gaps; more is a damaged duration, not a recording.
constexpr uint64_t kMostSoundLagMicros = 10'000'000;
// The sample rates AAC is coded at.
constexpr uint32_t kLowestAacRate = 7350;
constexpr uint32_t kHighestAacRate = 96000;
// Repeats of a still screen's last picture, one per frame slot, at most (a day at 48 fps);
// a longer still stretch is one picture lasting it.
constexpr uint64_t kMostRepeatedPictures = 1ull << 22;

// Reads the fragments after the initial index and builds the regular one, its chunk offsets
// mapped through `place`. Nothing here writes: silence for a sound that ended early is encoded
// in memory, placed after the fragments, and written with the index.
class FragmentReader {
public:
    FragmentReader(int fd, const Recording& rec) : rec_(rec)
    {
        const View moov = View(rec.moovBytes).subspan(rec.moov->header);
        movieTimescale_ = movieTimescaleOf(moov);
        for (const Child& trak : childrenOf(moov))
            if (trak.type == fourcc("trak")) {
                const uint32_t id = trackIdOf(trak.payload);
                if (!traks_.emplace(id, trak.payload).second)
                    invalid("两条轨道的编号相同");
                tracks_[id];
                timescales_[id] = timescaleOfTrack(trak.payload);
                if (isVideoTrack(trak.payload))
                    videoTrack_ = id;
                else if (isSoundTrack(trak.payload))
                    soundTracks_.push_back(id);
                // AAC's time is its sample rate: a track's packets hold 1024 samples each only
                // on a clock of one of its rates, and its silence is encoded at that rate.
                const uint32_t scale = timescales_[id];
                if (aacChannelsOf(trak.payload) && (scale < kLowestAacRate || scale > kHighestAacRate))
                    invalid("声音的时间刻度已损坏");
            }
        if (tracks_.empty())
            invalid("文件索引中没有轨道");
        if (const auto mvex = childOf(moov, fourcc("mvex")))
            for (const Child& trex : childrenOf(mvex->payload)) {
                if (trex.type != fourcc("trex"))
                    continue;
                Reader r(trex.payload);
                r.skip(4);
                const auto track = tracks_.find(r.u32());
                if (track == tracks_.end())
                    continue;  // defaults of a track the index does not have
                track->second.defaultDescription = r.u32();
                track->second.defaultDuration = r.u32();
                track->second.defaultSize = r.u32();
                track->second.defaultFlags = r.u32();
            }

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
            const Bytes header = readIndexBox(fd, boxes[i]);
            const auto before = lengths();
            if (!readFragment(boxes[i], View(header).subspan(boxes[i].header), boxes[i + 1].end(), tracks_)) {
                cutBackTo(before);
                // Whole fragments after it: the header is damaged, not cut, and dropping the
                // media after it would lose what is intact.
                if (std::any_of(boxes.begin() + i + 2, boxes.end(), [](const TopBox& b) { return b.type == fourcc("moof"); }))
                    invalid("片段的头部已损坏，其后还有完整的片段");
                break;
            }
            fragments_.push_back(boxes[i]);
            media_.push_back(boxes[i + 1]);
            fragmentsEnd_ = boxes[i + 1].end();
            ++i;
        }
        for (const auto& [id, track] : tracks_)
            checkedLength(track, timescales_.at(id));
        for (const uint32_t sound : soundTracks_) {
            // An AAC packet is one frame: the media a sound track's packets hold.
            if (!aacChannelsOf(traks_.at(sound)))
                continue;
            const Track& track = tracks_.at(sound);
            const auto packets = (unsigned __int128)track.samples.size() * kAacFrameSamples;
            if (mediaDurationOf(track) > packets + (unsigned __int128)kMostSoundLagMicros * timescales_.at(sound) / 1000000)
                invalid("声音的时长超出它的数据，时长字段已损坏");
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
        const uint64_t media = mediaDurationOf(track);
        const uint64_t reached = uint64_t((unsigned __int128)reachedMicros * timescales_.at(*videoTrack_) / 1000000);
        if (reached <= media)
            return;
        const Sample last = track.samples.back();
        // Repeating a packet is only sound for one that decodes on its own (an intra-only codec).
        const bool constantRate = track.samples.size() > 1 && last.duration > 0 && last.sync &&
            std::all_of(track.samples.begin(), track.samples.end(),
                        [&](const Sample& s) { return s.duration == last.duration; });
        const uint64_t slots = constantRate ? (reached - media) / last.duration : 0;
        if (!constantRate || slots > kMostRepeatedPictures) {
            track.samples.back().duration += uint32_t(std::min<uint64_t>(reached - media, UINT32_MAX - last.duration));
            return;
        }
        // The repeats name the last picture's data, each as a chunk of its own.
        const Chunk& lastChunk = track.chunks.back();
        uint64_t lastOffset = lastChunk.offset;
        for (std::size_t i = track.samples.size() - lastChunk.samples; i + 1 < track.samples.size(); ++i)
            lastOffset += track.samples[i].size;
        for (uint64_t left = slots; left > 0; --left) {
            track.samples.push_back(last);
            track.chunks.push_back(Chunk{lastOffset, 1});
        }
    }

    // The sound ends where the picture does, as in a recording finished in the normal way. A
    // picture that ended first holds its last frame until the sound's end (as the recording
    // went on that far); a sound that ended first is followed by packets of encoded silence,
    // in media of their own after the fragments, never by one packet stretched over the
    // missing time. The picture also lasts until `reachedMicros`, but where there is sound,
    // no longer than the sound in the file: sound is recorded through a still screen, and
    // silence is added only to the length of media the file holds, never to a claim.
    void fitSoundToPicture(uint64_t reachedMicros, const SilenceEncoder& silence)
    {
        if (!videoTrack_ || soundTracks_.empty() || tracks_.at(*videoTrack_).samples.empty()) {
            extendPictureTo(reachedMicros);
            return;
        }
        uint64_t longestSound = 0;
        uint64_t longestPackets = 0;
        for (const uint32_t sound : soundTracks_) {
            longestSound = std::max(longestSound, endMicros(sound));
            longestPackets = std::max(longestPackets, packetMicros(sound));
        }
        uint64_t pictureTarget = std::min(reachedMicros, longestSound);
        for (const uint32_t sound : soundTracks_) {
            const uint64_t onePacket = uint64_t(kAacFrameSamples) * 1000000 / timescales_.at(sound);
            // As far as the sound's packets go: an edit list can claim more.
            const uint64_t soundEnd = std::min(endMicros(sound), longestPackets + kMostSoundLagMicros);
            if (soundEnd > endMicros(*videoTrack_) + onePacket)
                pictureTarget = std::max(pictureTarget, soundEnd);
        }
        extendPictureTo(pictureTarget);
        if (endMicros(*videoTrack_) > std::min(longestSound, longestPackets) + kMostSoundLagMicros)
            invalid("画面比声音长得多，时长字段已损坏");

        // Every sound track (a mix and its sources) is completed to the picture's end, never
        // past what the longest sound's packets span.
        for (const uint32_t soundTrack : soundTracks_) {
            const uint32_t soundScale = timescales_.at(soundTrack);
            const uint64_t pictureInSound = uint64_t((unsigned __int128)presented(*videoTrack_) * soundScale /
                                                     timescales_.at(*videoTrack_));
            const uint64_t sound = presented(soundTrack);
            if (pictureInSound <= sound + kAacFrameSamples / 2)
                continue;
            const auto channels = aacChannelsOf(traks_.at(soundTrack));
            if (!channels)
                continue;  // not the recorder's sound: left as it is
            const std::size_t count =
                std::size_t((pictureInSound - sound + kAacFrameSamples / 2) / kAacFrameSamples);
            const auto silenceMicros = (unsigned __int128)count * kAacFrameSamples * 1000000 / soundScale;
            if (silenceMicros + packetMicros(soundTrack) > (unsigned __int128)longestPackets + kMostSoundLagMicros)
                invalid("要补的静音比文件中的声音还长，时长字段已损坏");
            addSilence(soundTrack, silence(int(soundScale), *channels, count));
        }
    }

    // The sound's samples presented after the picture's end dropped from the fragment
    // headers in place (see the function of this name).
    void cutSoundToPicture(int fd)
    {
        if (!videoTrack_ || tracks_.at(*videoTrack_).samples.empty())
            return;
        const unsigned __int128 pictureEnd = presented(*videoTrack_);
        const uint32_t pictureScale = timescales_.at(*videoTrack_);
        bool cut = false;
        for (const uint32_t sound : soundTracks_) {
            Track& track = tracks_.at(sound);
            const uint32_t scale = timescales_.at(sound);
            // Compared by presentation, as endTogether does: the encoder's priming lies before it.
            uint64_t media = 0;
            for (const Sample& s : track.samples)
                media += s.duration;
            const uint64_t lead = media - std::min(media, presented(sound));
            std::size_t kept = 0;
            uint64_t start = 0;
            while (kept < track.samples.size() &&
                   (start < lead || (unsigned __int128)(start - lead) * pictureScale < pictureEnd * scale))
                start += track.samples[kept++].duration;
            if (kept == track.samples.size())
                continue;
            std::size_t keep = kept;
            for (const TopBox& moof : fragments_) {
                const Bytes header = readAt(fd, moof.offset, moof.size);
                for (const auto& [at, count] : lowerRunCounts(moof, View(header).subspan(moof.header), sound, keep)) {
                    Writer w;
                    w.u32(count);
                    writeAt(fd, at, w.data());
                }
            }
            keepFirst(track, kept);
            cut = true;
        }
        if (cut)
            syncData(fd);
    }

    // No track runs on past the others' end (a file cut inside its fragments).
    void endTracksTogether() { endTogether(tracks_, View(rec_.moovBytes), videoTrack_); }

    // Where the fragments in the file end; the silence goes there, then the index.
    uint64_t fragmentsEnd() const { return fragmentsEnd_; }
    // The encoded silence, as `mdat` boxes that go at fragmentsEnd().
    View silence() const { return silence_.data(); }
    uint64_t mediaEnd() const { return fragmentsEnd_ + silence_.data().size(); }
    const std::vector<TopBox>& mediaBoxes() const { return media_; }
    // Whether `box` is silence not yet in the file.
    bool inFile(const TopBox& box) const { return box.offset < fragmentsEnd_; }
    bool empty() const
    {
        return std::all_of(tracks_.begin(), tracks_.end(), [](const auto& t) { return t.second.samples.empty(); });
    }
    std::size_t pictures() const { return videoTrack_ ? tracks_.at(*videoTrack_).samples.size() : 0; }

    Bytes build(const std::function<uint64_t(uint64_t)>& place, bool wideOffsets) const
    {
        return buildIndex(View(rec_.moovBytes), tracks_, place, wideOffsets);
    }

private:
    struct Lengths {
        std::size_t samples;
        std::size_t chunks;
        uint64_t decodeEnd;
        uint32_t lastDuration;
    };
    std::map<uint32_t, Lengths> lengths() const
    {
        std::map<uint32_t, Lengths> all;
        for (const auto& [id, t] : tracks_)
            all[id] = Lengths{t.samples.size(), t.chunks.size(), t.decodeEnd,
                              t.samples.empty() ? 0 : t.samples.back().duration};
        return all;
    }
    // Undoes what a fragment that turned out cut added.
    void cutBackTo(const std::map<uint32_t, Lengths>& before)
    {
        for (auto& [id, t] : tracks_) {
            const Lengths& l = before.at(id);
            t.samples.resize(l.samples);
            t.chunks.resize(l.chunks);
            t.decodeEnd = l.decodeEnd;
            if (!t.samples.empty())
                t.samples.back().duration = l.lastDuration;
        }
    }

    uint64_t presented(uint32_t track) const
    {
        return presentedEnd(traks_.at(track), mediaDurationOf(tracks_.at(track)), movieTimescale_);
    }
    // What a sound track's packets hold, one AAC frame each.
    uint64_t packetMicros(uint32_t track) const
    {
        return uint64_t((unsigned __int128)tracks_.at(track).samples.size() * kAacFrameSamples * 1000000 /
                        timescales_.at(track));
    }
    uint64_t endMicros(uint32_t track) const
    {
        return uint64_t((unsigned __int128)presented(track) * 1000000 / timescales_.at(track));
    }

    // The packets as one `mdat` after the fragments (and any silence before it).
    void addSilence(uint32_t soundTrack, const std::vector<Bytes>& packets)
    {
        const uint64_t at = mediaEnd();
        const std::size_t box = silence_.begin(fourcc("mdat"));
        Track& track = tracks_.at(soundTrack);
        for (const Bytes& packet : packets) {
            silence_.bytes(packet);
            track.samples.push_back(Sample{uint32_t(kAacFrameSamples), uint32_t(packet.size()), 0, true});
        }
        silence_.end(box);
        track.chunks.push_back(Chunk{at + 8, uint32_t(packets.size())});
        media_.push_back(TopBox{fourcc("mdat"), at, silence_.data().size() - box, 8});
    }

    const Recording& rec_;
    Tracks tracks_;
    std::map<uint32_t, View> traks_;  // each track's box, inside rec_.moovBytes
    std::map<uint32_t, uint32_t> timescales_;
    uint32_t movieTimescale_ = 1000;
    std::optional<uint32_t> videoTrack_;
    std::vector<uint32_t> soundTracks_;
    std::vector<TopBox> fragments_;  // the headers of the whole fragments, in order
    std::vector<TopBox> media_;
    uint64_t fragmentsEnd_ = 0;
    Writer silence_;
};

// How long the file can have been written for: from its making to its last change, and a
// second for the clocks' grain. 0 when the file system does not say when it was made (or
// the file is a copy whose times say nothing of the recording).
uint64_t writtenForAtMostMicros(int fd)
{
    struct statx info {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME | STATX_MTIME, &info) != 0 || !(info.stx_mask & STATX_BTIME))
        return 0;
    auto micros = [](const statx_timestamp& t) { return __int128(t.tv_sec) * 1000000 + t.tv_nsec / 1000; };
    const __int128 span = micros(info.stx_mtime) - micros(info.stx_btime);
    return span < 0 ? 0 : uint64_t(span) + 1000000;
}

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

// The whole fragments' regular index after them (and after the silence, if any), in place of
// what follows them (a cut fragment, an index appended by a finalisation that was stopped).
// The index is built before anything is written. Returns where the index went.
uint64_t appendIndex(int fd, const Recording& rec, const FragmentReader& fragments)
{
    const uint64_t end = fragments.fragmentsEnd();
    const uint64_t indexAt = fragments.mediaEnd();
    const bool wide = indexAt > UINT32_MAX;
    const Bytes moov = fragments.build([](uint64_t offset) { return offset; }, wide);
    if (rec.top.fileSize > end) {
        truncateTo(fd, end);
        syncData(fd);
    }
    try {
        writeAt(fd, end, fragments.silence());
        writeAt(fd, indexAt, moov);
        syncData(fd);
    } catch (...) {
        // No half index after the fragments: they play as they did.
        if (::ftruncate(fd, off_t(end)) == 0)
            ::fdatasync(fd);
        throw;
    }
    return indexAt;
}

void checkReadsBack(int fd, const FragmentReader& fragments, const ReadBackCheck& check)
{
    if (!check)
        return;
    const auto path = currentPathOf(fd);
    if (!path)
        throw PlatformError("录屏文件在修复时被删除");
    check(*path, fragments.pictures());
}

void finishInPlace(int fd, const Recording& rec, FragmentReader& fragments, const StepHook& afterStep,
                   const ReadBackCheck& check)
{
    const uint64_t end = appendIndex(fd, rec, fragments);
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
    checkReadsBack(fd, fragments, check);
}

// The regular movie with its index first, written beside the file and renamed over it. False
// when that is not cheap here (too large, too little room, the file gone); the file is then
// untouched. A copy that does not read back is removed and its reason thrown.
bool finishBeside(int fd, const Recording& rec, FragmentReader& fragments, const ReadBackCheck& check)
{
    const auto path = currentPathOf(fd);
    const uint64_t size = fragments.mediaEnd();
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
            if (!fragments.inFile(mdat)) {
                writeAt(out.get(), to, fragments.silence().subspan(mdat.offset - fragments.fragmentsEnd(), mdat.size));
                continue;
            }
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
    } catch (...) {
        ::unlink(temporary.c_str());
        return false;
    }
    try {
        checkReadsBack(out.get(), fragments, check);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    if (::rename(temporary.c_str(), path->c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    FileDescriptor folder(::open(path->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder)
        ::fsync(folder.get());
    return true;
}

void finishFromFragments(int fd, const Recording& rec, FragmentReader& fragments, IndexPlacement placement,
                         const StepHook& afterStep, const ReadBackCheck& check = {})
{
    if (placement == IndexPlacement::beforeMediaWhenCheap && finishBeside(fd, rec, fragments, check))
        return;
    finishInPlace(fd, rec, fragments, afterStep, check);
}

// A finalisation stopped while the marker box covered the media: the regular index is in
// place; what is hidden under the marker is freed and the marker shrunk back.
void finishHidden(int fd, const Recording& rec)
{
    freeFragmentHeaders(fd, rec.marker->offset + kMarkerBoxBytes, rec.marker->end());
    syncData(fd);
    completeMarker(fd, *rec.marker);
}

// The first box after the marker that the finaliser hid as `free` and that holds `first` as
// its first child: the initial index (mvhd) or a fragment header (mfhd).
bool hiddenBoxHolds(int fd, const TopBox& box, uint32_t first)
{
    if (box.type != fourcc("free") || box.size < uint64_t(box.header) + 8)
        return false;
    const Bytes head = readAt(fd, box.offset + box.header, 8);
    Reader r(head);
    r.u32();
    return r.u32() == first;
}

// A finished recording written in place whose end, its regular index with it, was cut off:
// the initial index and the fragment headers the finaliser hid are still there, and the
// fragments they describe are the recording again.
Recording unhideFragments(int fd, Recording rec)
{
    for (TopBox& box : rec.top.boxes) {
        if (rec.marker && box.offset <= rec.marker->offset)
            continue;
        if (!rec.moov && hiddenBoxHolds(fd, box, fourcc("mvhd"))) {
            box.type = fourcc("moov");
            rec.moov = box;
            rec.moovBytes = readIndexBox(fd, box);
            std::copy_n("moov", 4, rec.moovBytes.begin() + 4);
            rec.fragmented = childOf(View(rec.moovBytes).subspan(box.header), fourcc("mvex")).has_value();
        } else if (rec.moov && hiddenBoxHolds(fd, box, fourcc("mfhd"))) {
            box.type = fourcc("moof");
            rec.fragmentHeaders.push_back(box);
        }
    }
    return rec;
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

void finaliseRecording(int fd, IndexPlacement placement, const SilenceEncoder& silence, const StepHook& afterStep)
{
    const Recording rec = inspect(fd);
    if (!rec.marker || !rec.moov || !rec.fragmented)
        invalid("不是正在录制的文件");
    FragmentReader fragments(fd, rec);
    // After a failed write (a full disk) the sound's last part may never have been encoded.
    fragments.fitSoundToPicture(0, silence);
    finishFromFragments(fd, rec, fragments, placement, afterStep);
}

void cutSoundToPicture(int fd)
{
    const Recording rec = inspect(fd);
    if (!rec.marker || !rec.moov || !rec.fragmented)
        return;
    FragmentReader(fd, rec).cutSoundToPicture(fd);
}

RecordingState recordingStateOf(int fd)
{
    bool recording = false;
    uint64_t reached = 0;
    if (!markerOf(fd, recording, reached))
        return RecordingState::notOurs;
    return recording ? RecordingState::unfinished : RecordingState::finished;
}

void finishInterrupted(int fd, const SilenceEncoder& silence, const ReadBackCheck& check)
{
    const Recording rec = inspect(fd);
    if (!rec.marker || !rec.markerSaysRecording)
        invalid("不是未完成的录屏");
    if (rec.marker->size > kMarkerBoxBytes) {
        // The marker covers the media only once the regular index is after it.
        if (!rec.moov || rec.moov->offset < rec.marker->end() || rec.fragmented)
            invalid("标记盒子覆盖了媒体，其后却没有文件索引");
        finishHidden(fd, rec);
        if (check) {
            const auto path = currentPathOf(fd);
            if (!path)
                throw PlatformError("录屏文件在修复时被删除");
            check(*path, 1);
        }
        return;
    }
    if (!rec.moov || !rec.fragmented)
        invalid("缺少文件索引，没有可恢复的画面");
    FragmentReader fragments(fd, rec);
    if (fragments.empty())
        invalid("没有完整的片段，没有可恢复的画面");
    // The marker's word for how far the recording went is believed no further than the file
    // can have been written for.
    fragments.fitSoundToPicture(std::min(rec.reachedMicros, writtenForAtMostMicros(fd)), silence);
    finishFromFragments(fd, rec, fragments, placementFor(fd, rec), {}, check);
}

void reindexHiddenFragments(int fd, const ReadBackCheck& check)
{
    const Recording rec = unhideFragments(fd, inspect(fd));
    if (!rec.marker || rec.markerSaysRecording || !rec.moov || !rec.fragmented)
        invalid("文件末尾连同文件索引一起被截断，没有可恢复的画面");
    FragmentReader fragments(fd, rec);
    if (fragments.empty())
        invalid("文件末尾被截断，没有完整的片段，没有可恢复的画面");
    fragments.endTracksTogether();
    appendIndex(fd, rec, fragments);
    checkReadsBack(fd, fragments, check);
}

}  // namespace tarvo::ffmpeg
