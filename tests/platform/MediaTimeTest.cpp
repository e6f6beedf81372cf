/*
 * Pins the arithmetic of rational media times: ordering, addition, max and min, conversion between
 * timescales, and the special values that are not numbers. Most cases sit in tables where the
 * expected result is worked out by hand. Equality treats 1/30 and 2/60 as the same time, so where
 * the representation matters the tests compare value, timescale and the rounding flag separately.
 */
#include "platform/MediaTime.h"
#include "support/Printing.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace tarvo {
namespace {

// Seconds are value over timescale, so t(1, 30) is one thirtieth of a second.
MediaTime t(int64_t value, int32_t timescale) { return MediaTime::make(value, timescale); }
// The fields are value, timescale, flags and epoch. An indefinite time carries the valid flag as
// well, which keeps it apart from an invalid one.
const MediaTime kIndefinite{0, 0, MediaTime::valid | MediaTime::indefinite, 0};

// Comparison has to work on cross products. For 1/30 against 33,333,333 ns these are 1,000,000,000
// and 999,999,990, so 1/30 is greater; one nanosecond more gives 1,000,000,020 and turns the
// result round.
TEST(MediaTime, NumbersCompareExactlyAcrossTimescales)
{
    struct Case {
        MediaTime a, b;
        std::strong_ordering expected;
    };
    const std::vector<Case> cases = {
        {t(1, 30), t(2, 60), std::strong_ordering::equal},
        {t(1, 30), t(33'333'333, 1'000'000'000), std::strong_ordering::greater},
        {t(1, 30), t(33'333'334, 1'000'000'000), std::strong_ordering::less},
        {t(1, 3), t(333'333'333, 1'000'000'000), std::strong_ordering::greater},  // a double would say equal
        {t(-1, 60), t(0, 1), std::strong_ordering::less},
        {t(0, 600), t(0, 1), std::strong_ordering::equal},
        // Cross products far beyond 64 bits.
        {t(std::numeric_limits<int64_t>::max(), 1'000'000'000), t(std::numeric_limits<int64_t>::max() - 1, 999'999'999),
         std::strong_ordering::less},
        {t(std::numeric_limits<int64_t>::min(), 7), t(std::numeric_limits<int64_t>::min(), 11),
         std::strong_ordering::less},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.a) + " vs " + ::testing::PrintToString(c.b));
        EXPECT_EQ(compare(c.a, c.b), c.expected);
        // Comparing 0 with an ordering reverses it: less becomes greater, and equal stays equal.
        EXPECT_EQ(compare(c.b, c.a), 0 <=> c.expected) << "the order is antisymmetric";
    }
}

TEST(MediaTime, SpecialValuesHaveFixedPlacesInTheOrder)
{
    // From least to greatest; invalid times sort last, as the media pipeline orders them.
    const std::vector<MediaTime> ascending = {
        MediaTime::negativeInfinityTime(), t(-5, 1), t(0, 1), t(1'000'000, 1), kIndefinite, MediaTime::infinity(),
        MediaTime::invalid(),
    };
    // Each value meets each other one in both directions, and itself, so the position in the list
    // alone decides the expected result.
    for (std::size_t i = 0; i < ascending.size(); ++i) {
        for (std::size_t j = 0; j < ascending.size(); ++j) {
            SCOPED_TRACE(::testing::PrintToString(ascending[i]) + " vs " + ::testing::PrintToString(ascending[j]));
            EXPECT_EQ(compare(ascending[i], ascending[j]), i <=> j);
        }
    }
    // With the valid flag clear, the leftover value of 5 must not count.
    EXPECT_EQ(MediaTime::invalid(), (MediaTime{5, 0, 0, 0})) << "all invalid times are equal";
}

// Zero seconds in epoch 1 comes after a million seconds in epoch 0.
TEST(MediaTime, EpochsCompareBeforeValues)
{
    MediaTime later = t(0, 1);
    later.epoch = 1;
    EXPECT_GT(later, t(1'000'000, 1));
}

// The sum is taken over the least common multiple of the two timescales and is not reduced: 1/30 +
// 1/60 becomes 2/60 + 1/60 = 3/60, and -2/3 + 1/2 becomes -4/6 + 3/6 = -1/6.
TEST(MediaTime, AdditionIsExactWhenTheCommonTimescaleFits)
{
    struct Case {
        MediaTime a, b, sum;
        bool rounded;
    };
    const std::vector<Case> cases = {
        {t(1, 30), t(1, 60), t(3, 60), false},
        {t(29, 30), t(1, 60), t(59, 60), false},
        {t(1, 1000), t(1, 1'000'000'000), t(1'000'001, 1'000'000'000), false},
        {t(-2, 3), t(1, 2), t(-1, 6), false},
        // The common timescale (3e9) does not fit 32 bits: rounded to the larger timescale.
        {t(8'000'000'000, 1'000'000'000), t(1, 60), t(8'016'666'667, 1'000'000'000), true},
        {t(1, 3), t(0, 1'000'000'000), t(333'333'333, 1'000'000'000), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.a) + " + " + ::testing::PrintToString(c.b));
        const MediaTime sum = c.a + c.b;
        // Value and timescale are checked one by one, because comparing whole times would also
        // accept 1/20 for 3/60.
        EXPECT_EQ(sum.value, c.sum.value);
        EXPECT_EQ(sum.timescale, c.sum.timescale);
        EXPECT_EQ((sum.flags & MediaTime::hasBeenRounded) != 0, c.rounded);
        EXPECT_TRUE(sum.isNumeric());
    }
    EXPECT_TRUE(((t(1, 3) + t(0, 1'000'000'000)) + t(1, 3)).flags & MediaTime::hasBeenRounded)
        << "a rounded operand makes a rounded sum";
    EXPECT_EQ(t(1, 2) - t(1, 3), t(1, 6));
}

// An invalid operand on either side makes the sum invalid, and an infinity absorbs a finite time.
// Opposite infinities have no meaningful sum, so they give the indefinite time, which is still
// valid.
TEST(MediaTime, AdditionOfSpecialValues)
{
    EXPECT_FALSE((MediaTime::invalid() + t(1, 1)).isValid());
    EXPECT_FALSE((t(1, 1) + MediaTime::invalid()).isValid());
    EXPECT_EQ(MediaTime::infinity() + t(5, 1), MediaTime::infinity());
    EXPECT_EQ(MediaTime::negativeInfinityTime() + t(5, 1), MediaTime::negativeInfinityTime());
    EXPECT_EQ(MediaTime::infinity() + MediaTime::negativeInfinityTime(), kIndefinite);
    MediaTime otherEpoch = t(1, 1);
    otherEpoch.epoch = 2;
    EXPECT_FALSE((t(1, 1) + otherEpoch).isValid()) << "times of different epochs do not add";
    EXPECT_EQ(t(std::numeric_limits<int64_t>::max(), 1) + t(std::numeric_limits<int64_t>::max(), 1),
              MediaTime::infinity())
        << "overflow saturates instead of wrapping";
}

TEST(MediaTime, MaxAndMinFollowTheOrder)
{
    EXPECT_EQ(max(t(1, 30), t(1, 60)), t(1, 30));
    EXPECT_EQ(min(t(1, 30), t(1, 60)), t(1, 60));
    EXPECT_EQ(max(MediaTime::negativeInfinityTime(), t(-1, 1)), t(-1, 1));
    // Invalid times sort last, so max hands the invalid one on instead of hiding it behind the
    // number.
    EXPECT_FALSE(max(t(1, 1), MediaTime::invalid()).isValid());
    // Equal times: the first argument wins, so its timescale survives.
    EXPECT_EQ(max(t(2, 60), t(1, 30)).timescale, 60);
}

// Halves move away from zero on both sides: 1/4 at timescale 2 is 0.5 and becomes 1, and -1/4
// becomes -1. Other fractions go to the nearest unit, so 1/60 s is 16,666,667 ns. The rounding
// flag is set just where the result is not exact.
TEST(MediaTime, ConversionRoundsHalfAwayFromZero)
{
    struct Case {
        MediaTime from;
        int32_t timescale;
        int64_t value;
        bool rounded;
    };
    const std::vector<Case> cases = {
        {t(1, 30), 60, 2, false},
        {t(1, 4), 2, 1, true},
        {t(-1, 4), 2, -1, true},
        {t(1, 3), 1000, 333, true},
        {t(1, 60), 1'000'000'000, 16'666'667, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.from) + " to /" + std::to_string(c.timescale));
        const MediaTime r = c.from.converted(c.timescale);
        EXPECT_EQ(r.value, c.value);
        EXPECT_EQ(r.timescale, c.timescale);
        EXPECT_EQ((r.flags & MediaTime::hasBeenRounded) != 0, c.rounded);
    }
    EXPECT_DOUBLE_EQ(t(3, 2).seconds(), 1.5);
}

TEST(MediaTime, HostClockMovesForward)
{
    const MediaTime a = hostTimeNow();
    const MediaTime b = hostTimeNow();
    EXPECT_EQ(a.timescale, kHostTimescale);
    // Equality is allowed, since two reads in a row may fall on the same tick.
    EXPECT_LE(a, b);
}

}  // namespace
}  // namespace tarvo
