#pragma once

#include "platform/MediaTime.h"

#include <optional>
#include <vector>

namespace tarvo {

// Which captured moments a paused and resumed recording keeps, and where each lands in the
// file. The file's time runs only while recording: each stretch between a resume and the next
// pause is moved back by all the paused time before it, so it continues exactly where the one
// before ended. Samples are kept or cut by when they were captured, never by when they arrive:
// sound the server still held at the pause is kept, sound captured while paused is not.
// Times are on the capture clock; an unpaused recording keeps its capture times.
class PauseTimeline {
public:
    // Sound captured over [from, until) that is kept, and where it lands.
    struct Piece {
        MediaTime from;
        MediaTime until;
        MediaTime at;
    };

    // Ends the stretch under way at `at`: nothing captured from then on is kept until a resume.
    // Nothing while paused.
    void pause(const MediaTime& at);
    // Asks for a new stretch. It begins with the first picture captured at or after `at`, which
    // lands where the pause began, or where beginStretch() says. Nothing unless paused.
    void resume(const MediaTime& at);
    // Paused, or resumed and still waiting for the picture that begins the new stretch.
    bool isPaused() const { return stretches_.back().until.has_value(); }
    // Where the stretch under way ended: none while recording.
    const std::optional<MediaTime>& pausedSince() const { return stretches_.back().until; }
    // Since when a resume waits for its first picture.
    const std::optional<MediaTime>& resumedAt() const { return resumedAt_; }

    // A picture captured at `t`: it begins the new stretch when a resume awaits one. Where it
    // lands, or nothing when it falls in a pause.
    std::optional<MediaTime> placePicture(const MediaTime& t);
    // Begins the awaited stretch at `at` without a picture.
    void beginStretch(const MediaTime& at);
    // Where a moment captured at `t` lands, or nothing when it falls in a pause.
    std::optional<MediaTime> place(const MediaTime& t) const;
    // The parts of sound captured over [from, until) that are kept.
    std::vector<Piece> placeSound(const MediaTime& from, const MediaTime& until) const;
    // Where the file's time stands at `now`: where the pause began while paused.
    MediaTime recordedAt(const MediaTime& now) const;
    // All the paused time before the stretch under way (or before the pause).
    const MediaTime& pausedTime() const { return stretches_.back().shift; }

private:
    struct Stretch {
        MediaTime from;  // capture time; negative infinity for the first
        std::optional<MediaTime> until;
        MediaTime shift;  // the paused time before it
    };
    std::vector<Stretch> stretches_{Stretch{MediaTime::negativeInfinityTime(), std::nullopt, MediaTime::zero()}};
    std::optional<MediaTime> resumedAt_;
};

}  // namespace tarvo
