#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace tarvo {

// Rings once; destroying it silences it.
class WallAlarm {
public:
    virtual ~WallAlarm() = default;
};

// The time on the wall, as the user reads it: it jumps when the clock is set (by NTP or the
// user) and runs on while the machine sleeps, unlike the monotonic clock the timers use.
class WallClock {
public:
    using TimePoint = std::chrono::system_clock::time_point;

    virtual ~WallClock() = default;
    virtual TimePoint now() const = 0;
    // Calls `ring` on the main thread once the clock reads `at` or later: also when the clock
    // is set past it, or the machine wakes from a sleep past it. At once (from the event loop)
    // when `at` has passed.
    virtual std::unique_ptr<WallAlarm> alarmAt(TimePoint at, std::function<void()> ring) = 0;
};

}  // namespace tarvo
