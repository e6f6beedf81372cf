#include "session/PlannedStop.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tarvo {

namespace {

using namespace std::chrono_literals;

// The recording's clock starts with its first picture, a moment after the recording phase
// begins, and stands still while paused: the timer first wakes a little early and then waits
// for what the clock says is left.
constexpr auto kLookBefore = 250ms;
// A timer's interval is an int of milliseconds; a long length is reached in steps of this.
constexpr auto kLongestStep = std::chrono::hours(1);

}  // namespace

// A wall clock read this far past the stop was set forwards or slept through it: the recording
// ran until now, and ends now.
constexpr double kLatestPlannedEnd = 1.0;

PlannedStop::PlannedStop(const Schedule& schedule, WallClock& clock, std::function<double()> recorded,
                         std::function<void(double)> due)
    : clock_(clock), stopAt_(schedule.stopAt), recorded_(std::move(recorded)), due_(std::move(due))
{
    lengthTimer_.setSingleShot(true);
    lengthTimer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&lengthTimer_, &QTimer::timeout, [this] { checkLength(); });
    if (schedule.length) {
        length_ = *schedule.length;
        const auto first = std::chrono::duration_cast<std::chrono::milliseconds>(length_) - kLookBefore;
        lengthTimer_.start(std::clamp<std::chrono::milliseconds>(first, 0ms, kLongestStep));
    }
    if (stopAt_) {
        alarm_ = clock.alarmAt(*stopAt_, [this] {
            const double late = std::chrono::duration<double>(clock_.now() - *stopAt_).count();
            fire(late > kLatestPlannedEnd ? 0.0 : std::max(0.0, late));
        });
    }
}

void PlannedStop::checkLength()
{
    const double left = static_cast<double>(length_.count()) - recorded_();
    if (left > 0.0005) {
        const std::chrono::milliseconds wait(static_cast<int64_t>(std::ceil(left * 1000)));
        lengthTimer_.start(std::min<std::chrono::milliseconds>(wait, kLongestStep));
        return;
    }
    fire(std::max(0.0, -left));
}

void PlannedStop::fire(double secondsLate)
{
    if (std::exchange(fired_, true))
        return;
    lengthTimer_.stop();
    due_(secondsLate);
}

}  // namespace tarvo
