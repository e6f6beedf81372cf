#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

namespace tarvo {

// A time the user gave: a time of day, meaning the next one to come, or a date and time.
struct PlannedTime {
    using TimePoint = std::chrono::system_clock::time_point;

    int hour = 0;
    int minute = 0;
    // Given in full (a date and a time): that moment, whatever the day.
    std::optional<TimePoint> exact;

    static PlannedTime timeOfDay(int hour, int minute) { return PlannedTime{hour, minute, std::nullopt}; }
    static PlannedTime moment(TimePoint at) { return PlannedTime{0, 0, at}; }
    // "HH:MM", or a date and time "YYYY-MM-DD HH:MM" ("T" between them too, seconds allowed),
    // in local time. None when it is neither.
    static std::optional<PlannedTime> parse(const std::string& text);

    // The first moment it names after `after`: today's time of day if it is still to come,
    // else tomorrow's.
    TimePoint next(TimePoint after) const;

    bool operator==(const PlannedTime&) const = default;
};

// When a recording starts and ends, as the user set it: start at once or at a time; stop by
// hand, after a length of recording (paused time not counted) or at a time.
struct RecordingTiming {
    enum class Stop { manual, afterLength, atTime };

    std::optional<PlannedTime> start;  // none: at once
    Stop stop = Stop::manual;
    std::chrono::seconds length{0};  // with afterLength
    PlannedTime stopAt;              // with atTime

    bool operator==(const RecordingTiming&) const = default;
};

// A timing made concrete at the moment it is set.
struct Schedule {
    using TimePoint = std::chrono::system_clock::time_point;

    std::optional<TimePoint> start;  // none: at once
    // The start's time of day falls tomorrow, since today's has passed.
    bool startsTomorrow = false;
    std::optional<std::chrono::seconds> length;
    std::optional<TimePoint> stopAt;

    bool stops() const { return length || stopAt; }
};

// Refused: a stop that is not after the start, a length of nothing.
class TimingRefused : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// `timing` as of `now`; throws TimingRefused when it cannot be carried out.
Schedule scheduleOf(const RecordingTiming& timing, Schedule::TimePoint now);

// The local time of day of a moment, "HH:MM".
std::string timeOfDayText(Schedule::TimePoint at);
// Days from `from`'s local date to `at`'s: 0 today, 1 tomorrow.
int daysBetween(Schedule::TimePoint from, Schedule::TimePoint at);

}  // namespace tarvo
