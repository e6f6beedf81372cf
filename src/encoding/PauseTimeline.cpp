/*
 * Turns capture times into file times by subtracting the shift of the stretch that holds them. A
 * resume only notes its time; the list grows later, in beginStretch(), so sound is cut until then.
 * Lookups run newest first, letting late samples still find an older stretch.
 */
#include "encoding/PauseTimeline.h"

#include <algorithm>
#include <ranges>

namespace tarvo {

void PauseTimeline::pause(const MediaTime& at)
{
    if (isPaused())
        return;
    Stretch& current = stretches_.back();
    // A pause dated before the stretch began leaves it empty rather than ending before its start.
    current.until = max(at, current.from);
}

void PauseTimeline::resume(const MediaTime& at)
{
    if (isPaused() && !resumedAt_)
        resumedAt_ = max(at, *stretches_.back().until);
}

std::optional<MediaTime> PauseTimeline::placePicture(const MediaTime& t)
{
    if (resumedAt_ && t >= *resumedAt_)
        beginStretch(t);
    return place(t);
}

void PauseTimeline::beginStretch(const MediaTime& at)
{
    if (!resumedAt_)
        return;
    const Stretch& before = stretches_.back();
    const MediaTime pausedAt = *before.until - before.shift;
    // Paused at 10 s with shift 0 and begun again at 15 s, the new shift is 5 s, so 15 s lands at
    // 10 s.
    stretches_.push_back(Stretch{at, std::nullopt, at - pausedAt});
    resumedAt_.reset();
}

std::optional<MediaTime> PauseTimeline::place(const MediaTime& t) const
{
    for (const Stretch& stretch : std::views::reverse(stretches_)) {
        if (t < stretch.from)
            continue;
        if (stretch.until && t >= *stretch.until)
            return std::nullopt;
        return t - stretch.shift;
    }
    return std::nullopt;
}

std::vector<PauseTimeline::Piece> PauseTimeline::placeSound(const MediaTime& from, const MediaTime& until) const
{
    std::vector<Piece> pieces;
    // Sound comes in order, so only the newest stretches can hold it.
    for (const Stretch& stretch : stretches_ | std::views::reverse) {
        const MediaTime a = max(from, stretch.from);
        const MediaTime b = stretch.until ? min(until, *stretch.until) : until;
        // With that pause, sound over [9, 16) yields [9, 10) at 9 and [15, 16) at 10.
        if (a < b)
            pieces.insert(pieces.begin(), Piece{a, b, a - stretch.shift});
        if (from >= stretch.from)
            break;
    }
    return pieces;
}

MediaTime PauseTimeline::recordedAt(const MediaTime& now) const
{
    const Stretch& current = stretches_.back();
    return (current.until ? min(now, *current.until) : now) - current.shift;
}

}  // namespace tarvo
