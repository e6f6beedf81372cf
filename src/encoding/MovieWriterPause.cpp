// Pausing and resuming: which captured samples a paused recording keeps, and where they land.
#include "encoding/MovieWriter.h"

#include <cmath>
#include <utility>

namespace tarvo {

namespace {

// After a resume, sound waits for the picture that begins the new stretch; a capture that sends
// nothing for a still screen begins it at the resume once this much sound has come.
constexpr MediaTime kResumeWithoutPicture = MediaTime::make(1, 5);

}  // namespace

SampleBuffer::Ptr MovieWriter::placed(const SampleBuffer::Ptr& sample)
{
    const MediaTime captured = sample->presentationTime();
    const bool awaited = timeline_.resumedAt().has_value();
    const auto at = timeline_.placePicture(captured);
    if (awaited && !timeline_.resumedAt())
        stretchBegan(captured);
    if (!at)
        return nullptr;
    if (*at == captured)
        return sample;
    return sample->copyWithNewTiming(SampleTiming{sample->duration(), *at, MediaTime::invalid()});
}

void MovieWriter::appendSound(SoundSource source, const SampleBuffer::Ptr& sample, bool mayWait)
{
    const auto& block = sample->audioBlock();
    const double rate = block ? block->description.sampleRate : 0;
    if (!block || rate <= 0 || block->bytes.empty())
        return;
    const MediaTime from = sample->presentationTime();
    const MediaTime until = sample->audioEndTime();
    if (mayWait && timeline_.pausedSince() && !timeline_.resumedAt() && until > *timeline_.pausedSince()) {
        soundInPause_.emplace_back(source, sample);
        passSoundInPause(false);
        return;
    }
    if (const auto resumed = timeline_.resumedAt(); resumed && until > *resumed) {
        if (until - *resumed < kResumeWithoutPicture) {
            soundAwaitingPicture_.emplace_back(source, sample);
            return;
        }
        const MediaTime begins = *resumed;
        timeline_.beginStretch(begins);
        stretchBegan(begins);
        appendSoundAwaitingPicture();
    }
    for (auto piece : timeline_.placeSound(from, until)) {
        // The file has sound from the pause's first moments already; the new stretch's first
        // moments give way to it, so what follows keeps its place.
        const auto& [leftFrom, leftUntil] = soundLeftOut_[source];
        if (leftUntil.isValid() && piece.from >= leftFrom && piece.from < leftUntil) {
            const MediaTime kept = min(leftUntil, piece.until);
            piece.at = piece.at + (kept - piece.from);
            piece.from = kept;
            if (!(piece.from < piece.until))
                continue;
        }
        soundReach_[source] = soundReach_[source].isValid() ? max(soundReach_[source], piece.until) : piece.until;
        if (piece.from == from && piece.until == until) {
            routeSound(source, piece.at == from ? sample
                                                : sample->copyWithNewTiming(SampleTiming{sample->duration(), piece.at,
                                                                                         MediaTime::invalid()}));
            continue;
        }
        // Cut at a pause or a resume, to the sample.
        const auto frameAt = [&](const MediaTime& t) { return std::llround((t - from).seconds() * rate); };
        const int64_t first = frameAt(piece.from);
        const auto part = sample->copyOfAudioFrames(
            first, frameAt(piece.until) - first,
            SampleTiming{MediaTime::make(frameAt(piece.until) - first, static_cast<int32_t>(rate)), piece.at,
                         MediaTime::invalid()});
        if (part && part->sampleCount() > 0)
            routeSound(source, part);
    }
}

void MovieWriter::stretchBegan(const MediaTime& from)
{
    publishTimeline();
    for (std::size_t source = 0; source < soundLeftOut_.size(); ++source) {
        soundLeftOut_[source] = {from, from + soundPastPause_[source]};
        soundPastPause_[source] = MediaTime::zero();
    }
}

void MovieWriter::passSoundInPause(bool all)
{
    // Sound older than this before the newest cannot meet a resume still on its way.
    const MediaTime upTo = soundInPause_.empty() || all ? MediaTime::infinity()
                                                        : soundInPause_.back().second->audioEndTime() - kResumeWithoutPicture;
    while (!soundInPause_.empty() && !(soundInPause_.front().second->audioEndTime() > upTo)) {
        const auto [source, sample] = std::move(soundInPause_.front());
        soundInPause_.pop_front();
        appendSound(source, sample, false);
    }
}

void MovieWriter::appendSoundAwaitingPicture()
{
    if (timeline_.resumedAt() || soundAwaitingPicture_.empty())
        return;
    auto waiting = std::exchange(soundAwaitingPicture_, {});
    for (const auto& [source, sample] : waiting)
        appendSound(source, sample);
}

void MovieWriter::pause(MediaTime at)
{
    if (finishing_ || timeline_.isPaused() || !at.isNumeric())
        return;
    // The picture before the pause keeps its whole frame, so that the one after the resume
    // follows it by one frame; on a still screen it lasts until the pause.
    if (lastCaptured_.isValid())
        at = max(at, lastCaptured_ + frameInterval_);
    timeline_.pause(at);
    publishTimeline();
    const MediaTime pausedSince = *timeline_.pausedSince();
    for (std::size_t source = 0; source < soundReach_.size(); ++source)
        if (soundReach_[source].isValid() && soundReach_[source] > pausedSince)
            soundPastPause_[source] = soundReach_[source] - pausedSince;
    if (!start_ || appendError_)
        return;
    const MediaTime pausedAt = timeline_.recordedAt(at);
    pushOutLastPictures(pausedAt);
    lastPausedNote_ = hostTimeNow();
    writer_->markSessionReached(pausedAt);
}

void MovieWriter::resume(MediaTime at)
{
    if (finishing_ || !at.isNumeric())
        return;
    timeline_.resume(at);
    // What waited for this resume goes in by its capture time now.
    auto held = std::exchange(soundInPause_, {});
    for (const auto& [source, sample] : held)
        appendSound(source, sample);
}

void MovieWriter::pushOutLastPictures(const MediaTime& pausedAt)
{
    if (!lastVideo_ || !lastPTS_.isValid() || !(pausedAt > lastPTS_))
        return;
    const int copies = video_->samplesHeldBack() + kSpareCopies;
    const MediaTime step = MediaTime::make((pausedAt - lastPTS_).converted(kHostTimescale).value / (copies + 1),
                                           kHostTimescale);
    for (int i = 0; i < copies && video_->isReadyForMoreMediaData(); ++i) {
        const MediaTime pts = lastPTS_ + step;
        const auto again = lastVideo_->copyWithNewTiming(SampleTiming{MediaTime::invalid(), pts, MediaTime::invalid()});
        if (!again || !video_->append(again))
            return;
        lastPTS_ = pts;
    }
}

void MovieWriter::notePaused(const SampleBuffer& sample)
{
    if (finishing_ || appendError_ || !start_ || !timeline_.isPaused())
        return;
    // By the capture clock: the file's time stands still.
    const MediaTime now = sample.presentationTime();
    if (lastPausedNote_.isValid() && now - lastPausedNote_ < kReachedNote)
        return;
    lastPausedNote_ = now;
    writer_->markSessionReached(timeline_.recordedAt(now));
}

void MovieWriter::publishTimeline()
{
    pausedTimeNs_.store(timeline_.pausedTime().converted(kHostTimescale).value);
    pausedAtNs_.store(timeline_.isPaused() ? timeline_.recordedAt(MediaTime::infinity()).converted(kHostTimescale).value
                                           : kNoStart);
}

double MovieWriter::recordedSeconds(const MediaTime& now) const
{
    const int64_t startNs = startNs_.load();
    if (startNs == kNoStart)
        return 0;
    const int64_t pausedAtNs = pausedAtNs_.load();
    const int64_t recordedNs = pausedAtNs != kNoStart
        ? pausedAtNs
        : now.converted(kHostTimescale).value - pausedTimeNs_.load();
    return std::max<double>(0, static_cast<double>(recordedNs - startNs) / 1e9);
}

}  // namespace tarvo
