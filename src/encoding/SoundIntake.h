#pragma once

#include "encoding/PauseTimeline.h"
#include "encoding/SoundDrift.h"
#include "encoding/SoundMixer.h"
#include "platform/SampleBuffer.h"

#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace tarvo {

// The sound of one recording on its way to the file's tracks: each source's clock drift taken
// out, cut at the pauses by when it was captured (to the sample), and routed to the mix or the
// one source's track, and to each source's own track where the file keeps them apart. Runs on
// the writer's queue, beside the pictures, which share the pause timeline.
class SoundIntake {
public:
    enum class Source { system = 0, microphone = 1 };
    // `main` is the mix, or the one source; the others are the sources kept apart.
    enum class Track { main = 0, system = 1, microphone = 2 };
    static constexpr std::size_t kTracks = 3;

    struct Routing {
        bool system = false;
        bool microphone = false;
        bool sourcesApart = false;  // with both: each on a track of its own behind the mix
    };
    struct Output {
        // Placed sound for one track, in capture order.
        std::function<void(Track, const SampleBuffer::Ptr&)> sound;
        // Sound began the stretch after a resume, no picture having come to begin it.
        std::function<void()> stretchBegan;
    };

    // `makeResampler` for each source's drift correction.
    SoundIntake(PauseTimeline& timeline, Routing routing, Output output, const SoundResamplerFactory& makeResampler);

    // A chunk of a source's sound, placed by its capture time.
    void add(Source source, const SampleBuffer::Ptr& sample);
    // A picture began the stretch after a resume with what was captured at `from`.
    void stretchBegan(const MediaTime& from);
    // A picture came: once the stretch after a resume has begun, the sound that waited for it goes in.
    void pictureArrived();
    // Right after the timeline paused.
    void paused();
    // Right after the timeline was asked to resume: what waited for it goes in by its capture time.
    void resumed();
    // The recording ends: sound before the pause that waited for a resume goes in.
    void releasePausedSound();
    // The mix's last stretch, where a source had not caught up yet.
    void finish();

private:
    // What one source needs across the pauses. Sound that reached past a pause because it came
    // before the pause did is in the file already; the next stretch leaves out as much of that
    // source's sound from its start, so that what follows keeps its place.
    struct SourceState {
        DriftCorrectedSound drift;
        MediaTime reach = MediaTime::invalid();    // how far its sound went into the file (capture time)
        MediaTime pastPause = MediaTime::zero();   // how much of it reached past the pause
        std::pair<MediaTime, MediaTime> leftOut{};  // from when to when the next stretch leaves it out
    };

    // While paused, sound from the pause on waits for a resume unless `mayWait` is false.
    void place(Source source, const SampleBuffer::Ptr& sample, bool mayWait = true);
    void route(Source source, const SampleBuffer::Ptr& placed);
    // Sound held while paused goes on: all of it, or what no resume can still concern.
    void passSoundInPause(bool all);
    SourceState& stateOf(Source source) { return sources_[static_cast<std::size_t>(source)]; }

    PauseTimeline& timeline_;
    const Routing routing_;
    const Output output_;
    std::unique_ptr<SoundMixer> mixer_;  // with both sources
    std::array<SourceState, 2> sources_;
    std::vector<std::pair<Source, SampleBuffer::Ptr>> soundAwaitingPicture_;
    // While paused with no resume yet: sound from the pause on, oldest first. A resume is asked
    // for on another thread and may reach the queue behind sound captured after it; this sound
    // waits for it rather than being cut by when it came.
    std::deque<std::pair<Source, SampleBuffer::Ptr>> soundInPause_;
};

}  // namespace tarvo
