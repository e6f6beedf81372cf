/*
 * Turns the times a user gives into moments on the system clock, working in local time. Text is
 * parsed into a time of day, left open until it is asked for, or into one exact moment. scheduleOf
 * resolves the start against the current moment first, then the stop against that start, and
 * throws TimingRefused when the order or the length cannot work.
 */
#include "session/RecordingTiming.h"

#include "session/RecorderTexts.h"

#include <cstdio>
#include <ctime>

namespace tarvo {

namespace {

using Clock = std::chrono::system_clock;

std::tm localOf(Clock::time_point at)
{
    const std::time_t t = Clock::to_time_t(at);
    std::tm local{};
    localtime_r(&t, &local);
    return local;
}

// mktime reads the fields as local time and settles summer time itself (tm_isdst = -1), also
// for days and minutes out of their range.
Clock::time_point fromLocal(std::tm local)
{
    local.tm_isdst = -1;
    return Clock::from_time_t(std::mktime(&local));
}

bool validTime(int hour, int minute, int second = 0)
{
    return hour >= 0 && hour < 24 && minute >= 0 && minute < 60 && second >= 0 && second < 60;
}

}  // namespace

std::optional<PlannedTime> PlannedTime::parse(const std::string& text)
{
    int hour = 0, minute = 0, second = 0;
    char end = 0;
    // The trailing %c detects leftovers: a result of 2 means nothing followed the minutes. The
    // size check also turns away short forms such as "7:30", which then fail the longer pattern
    // too.
    if (std::sscanf(text.c_str(), "%2d:%2d%c", &hour, &minute, &end) == 2 && text.size() == 5) {
        if (!validTime(hour, minute))
            return std::nullopt;
        return timeOfDay(hour, minute);
    }
    int year = 0, month = 0, day = 0;
    char separator = 0;
    // Without seconds six fields are read from 16 characters, with them seven from 19. An eighth
    // means trailing text and is refused.
    const int read = std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%c", &year, &month, &day, &separator, &hour,
                                 &minute, &second, &end);
    // Every character is accounted for: the fields, and no trailing rest.
    const std::size_t expected = read == 7 ? 19 : 16;
    if ((read != 6 && read != 7) || (separator != 'T' && separator != ' ') || text.size() != expected)
        return std::nullopt;
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || !validTime(hour, minute, second))
        return std::nullopt;
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    const Clock::time_point at = fromLocal(local);
    // 31 February is not a day: mktime would have moved it into March.
    if (const std::tm back = localOf(at); back.tm_mday != day || back.tm_mon != month - 1)
        return std::nullopt;
    return moment(at);
}

PlannedTime::TimePoint PlannedTime::next(TimePoint after) const
{
    if (exact)
        return *exact;
    std::tm local = localOf(after);
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = 0;
    TimePoint at = fromLocal(local);
    // A moment equal to `after` counts as passed: at 14:30:00 or 14:30:20, 14:30 means tomorrow.
    // `local` still holds the fields as set, since fromLocal works on a copy, and mktime carries a
    // day 32 into the next month.
    if (at <= after) {
        ++local.tm_mday;
        at = fromLocal(local);
    }
    return at;
}

Schedule scheduleOf(const RecordingTiming& timing, Schedule::TimePoint now)
{
    Schedule schedule;
    if (timing.start) {
        const Schedule::TimePoint start = timing.start->next(now);
        // Only an exact moment can fail here, as a time of day resolves to one after `now`.
        if (start <= now)
            throw TimingRefused(texts::kStartInThePast);
        schedule.start = start;
        schedule.startsTomorrow = !timing.start->exact && daysBetween(now, start) == 1;
    }
    const Schedule::TimePoint start = schedule.start.value_or(now);
    switch (timing.stop) {
    case RecordingTiming::Stop::manual:
        break;
    case RecordingTiming::Stop::afterLength:
        if (timing.length <= std::chrono::seconds(0))
            throw TimingRefused(texts::kNoLength);
        schedule.length = timing.length;
        break;
    case RecordingTiming::Stop::atTime: {
        // Counted from the start, not from now: a start at 23:00 with a stop at 01:00 ends two
        // hours later, on the following day.
        const Schedule::TimePoint stop = timing.stopAt.next(start);
        if (stop <= start)
            throw TimingRefused(texts::kStopBeforeStart);
        schedule.stopAt = stop;
        break;
    }
    }
    return schedule;
}

std::string timeOfDayText(Schedule::TimePoint at)
{
    const std::tm local = localOf(at);
    char text[8];
    std::snprintf(text, sizeof text, "%02d:%02d", local.tm_hour, local.tm_min);
    return text;
}

int daysBetween(Schedule::TimePoint from, Schedule::TimePoint at)
{
    std::tm a = localOf(from);
    std::tm b = localOf(at);
    // Noon of each local day: a summer-time change cannot move either across midnight.
    a.tm_hour = b.tm_hour = 12;
    a.tm_min = b.tm_min = a.tm_sec = b.tm_sec = 0;
    const auto days = std::chrono::duration_cast<std::chrono::hours>(fromLocal(b) - fromLocal(a)).count();
    // Noon to noon is 23 or 25 hours across a one-hour clock change, so half a day is added away
    // from zero before dividing: (23 + 12) / 24 = 1, and (-23 - 12) / 24 = -1.
    return static_cast<int>((days + (days >= 0 ? 12 : -12)) / 24);
}

}  // namespace tarvo
