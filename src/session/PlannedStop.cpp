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

PlannedStop::PlannedStop(const Schedule& schedule, WallClock& clock, std::function<double()> recorded,
                         std::function<void()> due)
    : recorded_(std::move(recorded)), due_(std::move(due))
{
    lengthTimer_.setSingleShot(true);
    lengthTimer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&lengthTimer_, &QTimer::timeout, [this] { checkLength(); });
    if (schedule.length) {
        length_ = *schedule.length;
        const auto first = std::chrono::duration_cast<std::chrono::milliseconds>(length_) - kLookBefore;
        lengthTimer_.start(std::clamp<std::chrono::milliseconds>(first, 0ms, kLongestStep));
    }
    if (schedule.stopAt)
        alarm_ = clock.alarmAt(*schedule.stopAt, [this] { fire(); });
}

void PlannedStop::checkLength()
{
    const double left = static_cast<double>(length_.count()) - recorded_();
    if (left > 0.0005) {
        const std::chrono::milliseconds wait(static_cast<int64_t>(std::ceil(left * 1000)));
        lengthTimer_.start(std::min<std::chrono::milliseconds>(wait, kLongestStep));
        return;
    }
    fire();
}

void PlannedStop::fire()
{
    if (std::exchange(fired_, true))
        return;
    lengthTimer_.stop();
    due_();  // may destroy this: nothing after it
}

}  // namespace tarvo
