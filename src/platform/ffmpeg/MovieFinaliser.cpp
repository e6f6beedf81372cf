#include "platform/ffmpeg/MovieFinaliser.h"

#include "platform/Error.h"
#include "platform/ffmpeg/BoxFile.h"
#include "platform/ffmpeg/MovieIndex.h"
#include "platform/ffmpeg/RecordingFile.h"
#include "platform/ffmpeg/SilentSound.h"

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
                traks_[id] = trak.payload;
                timescales_[id] = timescaleOfTrack(trak.payload);
                if (isVideoTrack(trak.payload))
                    videoTrack_ = id;
                else if (isSoundTrack(trak.payload))
                    soundTracks_.push_back(id);
            }
        movieTimescale_ = movieTimescaleOf(moov);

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
            fragments_.push_back(boxes[i]);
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
        // Repeating a packet is only sound for one that decodes on its own (an intra-only codec).
        const bool constantRate = track.samples.size() > 1 && last.duration > 0 && last.sync &&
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

    // The sound ends where the picture does, as in a recording finished in the normal way. A
    // picture that ended first holds its last frame until the sound's end (as the recording
    // went on that far); a sound that ended first is followed by packets of encoded silence,
    // in media of their own appended after the fragments (`fd` is the file), never by one
    // packet stretched over the missing time. The picture also lasts until `reachedMicros`.
    void fitSoundToPicture(int fd, uint64_t reachedMicros)
    {
        if (!videoTrack_ || soundTracks_.empty() || tracks_.at(*videoTrack_).samples.empty()) {
            extendPictureTo(reachedMicros);
            return;
        }
        uint64_t pictureTarget = reachedMicros;
        for (const uint32_t sound : soundTracks_) {
            const uint64_t packetMicros =
                uint64_t(kAacFrameSamples) * 1000000 / std::max<uint32_t>(timescales_.at(sound), 1);
            const uint64_t soundEnd = endMicros(sound);
            if (soundEnd > endMicros(*videoTrack_) + packetMicros)
                pictureTarget = std::max(pictureTarget, soundEnd);
        }
        extendPictureTo(pictureTarget);

        // Every sound track (a mix and its sources) is completed to the picture's end.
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
            appendSilence(fd, soundTrack, silentAacPackets(int(soundScale), *channels, count));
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

    uint64_t fragmentsEnd() const { return fragmentsEnd_; }
    const std::vector<TopBox>& mediaBoxes() const { return media_; }
    bool empty() const
    {
        return std::all_of(tracks_.begin(), tracks_.end(), [](const auto& t) { return t.second.samples.empty(); });
    }

    Bytes build(const std::function<uint64_t(uint64_t)>& place, bool wideOffsets) const
    {
        return buildIndex(View(rec_.moovBytes), tracks_, place, wideOffsets);
    }

private:
    uint64_t presented(uint32_t track) const
    {
        uint64_t media = 0;
        for (const Sample& s : tracks_.at(track).samples)
            media += s.duration;
        return presentedEnd(traks_.at(track), media, movieTimescale_);
    }
    uint64_t endMicros(uint32_t track) const
    {
        return uint64_t((unsigned __int128)presented(track) * 1000000 / std::max<uint32_t>(timescales_.at(track), 1));
    }

    // The packets as one `mdat` right after the fragments, replacing whatever was there (a cut
    // fragment, an index a stopped finalisation appended), synced before the index names it.
    void appendSilence(int fd, uint32_t soundTrack, const std::vector<Bytes>& packets)
    {
        Writer w;
        const std::size_t box = w.begin(fourcc("mdat"));
        Track& track = tracks_.at(soundTrack);
        for (const Bytes& packet : packets) {
            w.bytes(packet);
            track.samples.push_back(Sample{uint32_t(kAacFrameSamples), uint32_t(packet.size()), 0, true});
        }
        w.end(box);
        const uint64_t at = fragmentsEnd_;
        try {
            if (sizeOf(fd) > at && ::ftruncate(fd, off_t(at)) != 0)
                systemFailure("写入静音", errno);
            writeAt(fd, at, w.data());
            syncData(fd);
        } catch (...) {
            // The fragments stay as they were, with nothing half written after them.
            if (::ftruncate(fd, off_t(at)) == 0)
                ::fdatasync(fd);
            throw;
        }
        track.chunks.push_back(Chunk{at + 8, uint32_t(packets.size())});
        media_.push_back(TopBox{fourcc("mdat"), at, w.data().size(), 8});
        fragmentsEnd_ = at + w.data().size();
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

// The whole fragments' regular index after them, in place of what follows them (a cut
// fragment, an index appended by a finalisation that was stopped). Returns where it went.
uint64_t appendIndex(int fd, const Recording& rec, const FragmentReader& fragments)
{
    const uint64_t end = fragments.fragmentsEnd();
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
        // The file stays as it was before: no half index after the fragments.
        if (::ftruncate(fd, off_t(end)) == 0)
            ::fdatasync(fd);
        throw;
    }
    return end;
}

void finishInPlace(int fd, const Recording& rec, FragmentReader& fragments, const StepHook& afterStep)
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
            rec.moovBytes = readAt(fd, box.offset, box.size);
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

void finaliseRecording(int fd, IndexPlacement placement, const StepHook& afterStep)
{
    const Recording rec = inspect(fd);
    if (!rec.marker || !rec.moov || !rec.fragmented)
        invalid("不是正在录制的文件");
    FragmentReader fragments(fd, rec);
    // After a failed write (a full disk) the sound's last part may never have been encoded.
    fragments.fitSoundToPicture(fd, 0);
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
    fragments.fitSoundToPicture(fd, rec.reachedMicros);
    finishFromFragments(fd, rec, fragments, placementFor(fd, rec), {});
}

void reindexHiddenFragments(int fd)
{
    const Recording rec = unhideFragments(fd, inspect(fd));
    if (!rec.marker || rec.markerSaysRecording || !rec.moov || !rec.fragmented)
        invalid("文件末尾连同文件索引一起被截断，没有可恢复的画面");
    FragmentReader fragments(fd, rec);
    if (fragments.empty())
        invalid("文件末尾被截断，没有完整的片段，没有可恢复的画面");
    fragments.endTracksTogether();
    appendIndex(fd, rec, fragments);
}

}  // namespace tarvo::ffmpeg
