// The times a user types for a timed recording, and the schedule they make.
#include "session/RecorderTexts.h"
#include "session/RecordingTiming.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

using namespace std::chrono_literals;

// Reads a text that has to name a full date and time, such as "2027-01-05 14:00:30". A refused
// text, or a bare time of day, which has no exact moment, fails the test with the text in the
// message but does not end it: the default TimePoint is returned and the caller carries on with
// it.
PlannedTime::TimePoint at(const char* text)
{
    const auto time = PlannedTime::parse(text);
    EXPECT_TRUE(time && time->exact) << text;
    return time && time->exact ? *time->exact : PlannedTime::TimePoint{};
}

// A refused text gives nullopt rather than an exception, so one comparison covers both outcomes.
// Hours need two digits ("9:30" is refused), the whole text must be used up (a trailing blank or
// letter refuses it), and a date on its own is no moment.
TEST(PlannedTime, ReadsATimeOfDayOrADateAndTimeAndNothingElse)
{
    struct Case {
        const char* text;
        std::optional<PlannedTime> expected;
    };
    const Case cases[] = {
        {"14:30", PlannedTime::timeOfDay(14, 30)},
        {"00:00", PlannedTime::timeOfDay(0, 0)},
        {"23:59", PlannedTime::timeOfDay(23, 59)},
        {"24:00", std::nullopt},
        {"12:60", std::nullopt},
        {"9:30", std::nullopt},
        {"14:30x", std::nullopt},
        {"", std::nullopt},
        {"-1:30", std::nullopt},
        {"2027-02-31 10:00", std::nullopt},  // no such day
        {"2027-13-01 10:00", std::nullopt},
        {"2027-01-05 10:00 ", std::nullopt},
        {"2027-01-05_10:00", std::nullopt},
        {"2027-01-05", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PlannedTime::parse(c.text), c.expected) << c.text;

    // Both separators and seconds name the same kind of moment, a second apart.
    EXPECT_EQ(at("2027-01-05T10:00"), at("2027-01-05 10:00"));
    EXPECT_EQ(at("2027-01-05 10:00:01") - at("2027-01-05 10:00"), 1s);
}

// Now is half a minute into 14:00 on the 5th: 14:30 is still ahead and stays on that day, 13:00 is
// over and moves to the 6th.
TEST(PlannedTime, ATimeOfDayIsTheNextOneToCome)
{
    const auto now = at("2027-01-05 14:00:30");
    EXPECT_EQ(PlannedTime::timeOfDay(14, 30).next(now), at("2027-01-05 14:30"));
    EXPECT_EQ(PlannedTime::timeOfDay(13, 0).next(now), at("2027-01-06 13:00"));
    // The minute that is running has begun: it is tomorrow's.
    EXPECT_EQ(PlannedTime::timeOfDay(14, 0).next(now), at("2027-01-06 14:00"));
    // Across the end of a month and of a year.
    EXPECT_EQ(PlannedTime::timeOfDay(8, 0).next(at("2027-12-31 22:00")), at("2028-01-01 08:00"));
    // A moment with its own date is returned as it is; there is no day left to choose.
    EXPECT_EQ(PlannedTime::moment(at("2027-03-01 09:00")).next(now), at("2027-03-01 09:00"));
}

TEST(RecordingTiming, MakesTheScheduleOrRefusesItWithAReason)
{
    const auto now = at("2027-01-05 14:00:30");
    struct Case {
        const char* name;
        RecordingTiming timing;
        std::optional<Schedule> expected;  // none: refused with `refusal`
        // Read only when no schedule is expected, so accepted cases leave it out.
        const char* refusal = "";
    };
    // Settings that a case's way of stopping has no use for are passed as 0s or {}.
    const auto timing = [](std::optional<PlannedTime> start, RecordingTiming::Stop stop, std::chrono::seconds length,
                           PlannedTime stopAt) {
        RecordingTiming t;
        t.start = start;
        t.stop = stop;
        t.length = length;
        t.stopAt = stopAt;
        return t;
    };
    using Stop = RecordingTiming::Stop;
    // startsTomorrow speaks of the start alone: 23:00 on the 5th with a stop at 01:00 on the 6th
    // leaves it false. A length stays a length and is not turned into a stop time: an hour from
    // 15:00 gives 3600s and no stopAt.
    const Case cases[] = {
        {"at once, by hand", timing(std::nullopt, Stop::manual, 0s, {}), Schedule{}},
        {"later today, for an hour", timing(PlannedTime::timeOfDay(15, 0), Stop::afterLength, 3600s, {}),
         Schedule{at("2027-01-05 15:00"), false, 3600s, std::nullopt}},
        {"a time passed today is tomorrow", timing(PlannedTime::timeOfDay(9, 0), Stop::manual, 0s, {}),
         Schedule{at("2027-01-06 09:00"), true, std::nullopt, std::nullopt}},
        {"a stop time of day is the next after the start",
         timing(PlannedTime::timeOfDay(23, 0), Stop::atTime, 0s, PlannedTime::timeOfDay(1, 0)),
         Schedule{at("2027-01-05 23:00"), false, std::nullopt, at("2027-01-06 01:00")}},
        {"at once, stopping at a time", timing(std::nullopt, Stop::atTime, 0s, PlannedTime::timeOfDay(15, 0)),
         Schedule{std::nullopt, false, std::nullopt, at("2027-01-05 15:00")}},
        {"a date and time in the past", timing(PlannedTime::moment(at("2027-01-05 13:00")), Stop::manual, 0s, {}),
         std::nullopt, texts::kStartInThePast},
        {"a stop before the start",
         timing(PlannedTime::moment(at("2027-01-05 16:00")), Stop::atTime, 0s, PlannedTime::moment(at("2027-01-05 15:00"))),
         std::nullopt, texts::kStopBeforeStart},
        {"a stop at the start", timing(PlannedTime::moment(at("2027-01-05 16:00")), Stop::atTime, 0s,
                                       PlannedTime::moment(at("2027-01-05 16:00"))),
         std::nullopt, texts::kStopBeforeStart},
        {"a length of nothing", timing(std::nullopt, Stop::afterLength, 0s, {}), std::nullopt, texts::kNoLength},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.expected) {
            try {
                scheduleOf(c.timing, now);
                // Reached only when scheduleOf returned instead of throwing; without it an
                // accepted bad timing would pass unnoticed.
                ADD_FAILURE() << "not refused";
            } catch (const TimingRefused& refused) {
                EXPECT_STREQ(refused.what(), c.refusal);
            }
            continue;
        }
        const Schedule schedule = scheduleOf(c.timing, now);
        EXPECT_EQ(schedule.start, c.expected->start);
        EXPECT_EQ(schedule.startsTomorrow, c.expected->startsTomorrow);
        EXPECT_EQ(schedule.length, c.expected->length);
        EXPECT_EQ(schedule.stopAt, c.expected->stopAt);
    }
}

// The wording follows the calendar day: the 5th gives the clock time alone, the 6th adds 明天, and
// the 8th is written out with its date.
TEST(RecordingTiming, TheNoticeSaysTheDayWhenItIsNotToday)
{
    const auto now = at("2027-01-05 14:00:30");
    EXPECT_EQ(texts::scheduledNotice(at("2027-01-05 15:05"), now), "将于 15:05 开始录制");
    EXPECT_EQ(texts::scheduledNotice(at("2027-01-06 09:00"), now), "将于明天 09:00 开始录制");
    EXPECT_EQ(texts::scheduledNotice(at("2027-01-08 09:00"), now), "将于 2027-01-08 09:00 开始录制");
    EXPECT_EQ(texts::lateStartText(12), "（晚于计划 12 分钟开始）");
    // Fractions are cut, not rounded: 3725.9 s is 1 h, 2 min and 5 s.
    EXPECT_EQ(texts::timeLeftText(3725.9), "还有 01:02:05");
}

}  // namespace
}  // namespace tarvo
