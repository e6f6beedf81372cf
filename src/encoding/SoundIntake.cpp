/*
 * Each chunk has its clock drift corrected, is then held, cut or moved according to the pause
 * timeline, and ends up on the main track directly or through the mixer. One queue holds chunks
 * while a pause has no resume yet, another between a resume and the start of the new stretch.
 * Chunks leaving a queue run through the same placing step again, so the timeline's state at that
 * moment decides their fate. Pause and resume calls must therefore follow the matching timeline
 * change, and held sound must be released before the mix is finished.
 */
#include "encoding/SoundIntake.h"

#include <cmath>
#include <utility>

namespace tarvo {

namespace {

// After a resume, sound waits for the picture that begins the new stretch; a capture that sends
// nothing for a still screen begins it at the resume once this much sound has come.
constexpr MediaTime kResumeWithoutPicture = MediaTime::make(1, 5);

}  // namespace

SoundIntake::SoundIntake(PauseTimeline& timeline, Routing routing, Output output,
                         const SoundResamplerFactory& makeResampler)
    : timeline_(timeline),
      routing_(routing),
      output_(std::move(output)),
      sources_{SourceState{DriftCorrectedSound(makeResampler)}, SourceState{DriftCorrectedSound(makeResampler)}}
{
    if (routing.system && routing.microphone)
        mixer_ = std::make_unique<SoundMixer>();
}

void SoundIntake::add(Source source, const SampleBuffer::Ptr& sample)
{
    // Runs before any pause logic, so the drift estimate also sees the chunks that a pause later
    // holds or cuts.
    const auto corrected = stateOf(source).drift.correct(sample);
    // An input beside a system sound that is not mixed takes the system sound's place.
    const bool alone = !mixer_ && routing_.system;
    place(source == Source::microphone && alone ? Source::system : source, corrected);
}

void SoundIntake::place(Source source, const SampleBuffer::Ptr& sample, bool mayWait)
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
    // With a resume at 10 s, a chunk ending at 10.15 s waits for a picture; one ending at 10.2 s
    // begins the stretch itself, at 10 s.
    if (const auto resumed = timeline_.resumedAt(); resumed && until > *resumed) {
        if (until - *resumed < kResumeWithoutPicture) {
            soundAwaitingPicture_.emplace_back(source, sample);
            return;
        }
        const MediaTime begins = *resumed;
        timeline_.beginStretch(begins);
        output_.stretchBegan();
        stretchBegan(begins);
        // Comes after the stretch has begun, since it does nothing while a resume is pending, and
        // before the current chunk is placed, so the older waiting chunks go out first.
        pictureArrived();
    }
    SourceState& state = stateOf(source);
    for (auto piece : timeline_.placeSound(from, until)) {
        // The file has sound from the pause's first moments already; the new stretch's first
        // moments give way to it, so what follows keeps its place.
        const auto& [leftFrom, leftUntil] = state.leftOut;
        // With 20 s to 20.03 s left out, a piece from 20 s to 20.02 s is dropped whole, and one
        // from 20.02 s to 20.04 s loses its first 0.01 s while its place moves on by as much.
        if (leftUntil.isValid() && piece.from >= leftFrom && piece.from < leftUntil) {
            const MediaTime kept = min(leftUntil, piece.until);
            piece.at = piece.at + (kept - piece.from);
            piece.from = kept;
            if (!(piece.from < piece.until))
                continue;
        }
        state.reach = state.reach.isValid() ? max(state.reach, piece.until) : piece.until;
        if (piece.from == from && piece.until == until) {
            route(source, piece.at == from ? sample
                                           : sample->copyWithNewTiming(SampleTiming{sample->duration(), piece.at,
                                                                                    MediaTime::invalid()}));
            continue;
        }
        // Cut at a pause or a resume, to the sample.
        const auto frameAt = [&](const MediaTime& t) { return std::llround((t - from).seconds() * rate); };
        // Both ends are rounded from the chunk's start, so pieces that meet at a cut share the
        // same edge frame and none is lost or doubled there.
        const int64_t first = frameAt(piece.from);
        const auto part = sample->copyOfAudioFrames(
            first, frameAt(piece.until) - first,
            SampleTiming{MediaTime::make(frameAt(piece.until) - first, static_cast<int32_t>(rate)), piece.at,
                         MediaTime::invalid()});
        if (part && part->sampleCount() > 0)
            route(source, part);
    }
}

void SoundIntake::route(Source source, const SampleBuffer::Ptr& placed)
{
    if (!mixer_) {
        output_.sound(Track::main, placed);
        return;
    }
    if (routing_.sourcesApart)
        output_.sound(source == Source::system ? Track::system : Track::microphone, placed);
    // The mixer takes a plain index, so the values of Source must stay 0 and 1.
    mixer_->add(static_cast<int>(source), placed);
    for (const auto& mixed : mixer_->take())
        output_.sound(Track::main, mixed);
}

void SoundIntake::stretchBegan(const MediaTime& from)
{
    for (SourceState& state : sources_) {
        // A source with nothing past the pause gets an empty range, which also clears the one from
        // the stretch before.
        state.leftOut = {from, from + state.pastPause};
        state.pastPause = MediaTime::zero();
    }
}

void SoundIntake::pictureArrived()
{
    if (timeline_.resumedAt() || soundAwaitingPicture_.empty())
        return;
    // Emptied first, because place() may append to this same queue while the loop runs.
    auto waiting = std::exchange(soundAwaitingPicture_, {});
    for (const auto& [source, sample] : waiting)
        place(source, sample);
}

void SoundIntake::paused()
{
    const MediaTime pausedSince = *timeline_.pausedSince();
    // A pause at 12 s with sound already placed up to 12.03 s gives 0.03 s to leave out later.
    for (SourceState& state : sources_)
        if (state.reach.isValid() && state.reach > pausedSince)
            state.pastPause = state.reach - pausedSince;
}

void SoundIntake::resumed()
{
    auto held = std::exchange(soundInPause_, {});
    for (const auto& [source, sample] : held)
        place(source, sample);
}

void SoundIntake::releasePausedSound() { passSoundInPause(true); }

void SoundIntake::passSoundInPause(bool all)
{
    // Sound older than this before the newest cannot meet a resume still on its way.
    const MediaTime upTo = soundInPause_.empty() || all ? MediaTime::infinity()
                                                        : soundInPause_.back().second->audioEndTime() - kResumeWithoutPicture;
    // If the newest chunk ends at 30 s, those ending by 29.8 s go on; the loop stops at the first
    // later one, which keeps the order.
    while (!soundInPause_.empty() && !(soundInPause_.front().second->audioEndTime() > upTo)) {
        const auto [source, sample] = std::move(soundInPause_.front());
        soundInPause_.pop_front();
        // Waiting is switched off here, or the chunk would go straight back into the queue it just
        // left.
        place(source, sample, false);
    }
}

void SoundIntake::finish()
{
    if (!mixer_)
        return;
    for (const auto& mixed : mixer_->take(true))
        output_.sound(Track::main, mixed);
}

}  // namespace tarvo
