/*
 * Adds, converts and orders rational times in 128-bit integers, where a 64-bit value times a
 * 32-bit timescale cannot overflow. Special values are sorted out by their flags before any
 * division, because the infinities carry a timescale of zero. Subtraction negates its right side
 * and goes through addition, so both follow the same rules for epochs, infinities and rounding.
 */
#include "platform/MediaTime.h"

#include <algorithm>
#include <ctime>
#include <limits>
#include <numeric>

namespace tarvo {

namespace {

using Wide = __int128;

// Class rank for the non-numeric special values; numbers share one rank.
int rank(const MediaTime& t)
{
    // Tested first, so an invalid time ranks last whatever other flags it carries.
    if (!t.isValid())
        return 4;
    if (t.flags & MediaTime::positiveInfinity)
        return 3;
    if (t.flags & MediaTime::indefinite)
        return 2;
    if (t.flags & MediaTime::negativeInfinity)
        return 0;
    return 1;
}

Wide roundedDivide(Wide numerator, Wide denominator)
{
    // Half away from zero; denominator is positive.
    const Wide half = denominator / 2;
    // Integer division truncates toward zero, so a negative is rounded as a positive and negated
    // back: -3 / 2 becomes -((3 + 1) / 2) = -2.
    return numerator >= 0 ? (numerator + half) / denominator : -((-numerator + half) / denominator);
}

bool fitsInt64(Wide v)
{
    return v >= std::numeric_limits<int64_t>::min() && v <= std::numeric_limits<int64_t>::max();
}

// Both times must be numeric and of one epoch, which operator+ checks before calling.
MediaTime addNumeric(const MediaTime& a, const MediaTime& b)
{
    // For 1/600 + 1/1000 the common scale is 3000, and the sum is 5 + 3 = 8/3000.
    const int64_t lcm = std::lcm(int64_t{a.timescale}, int64_t{b.timescale});
    if (lcm <= std::numeric_limits<int32_t>::max()) {
        const Wide sum = Wide{a.value} * (lcm / a.timescale) + Wide{b.value} * (lcm / b.timescale);
        if (fitsInt64(sum)) {
            MediaTime r = MediaTime::make(static_cast<int64_t>(sum), static_cast<int32_t>(lcm));
            r.epoch = a.epoch;
            // Rounding sticks: an exact sum of a rounded time is still marked as rounded.
            r.flags |= (a.flags | b.flags) & MediaTime::hasBeenRounded;
            return r;
        }
    }
    // Reached when the common scale is too large, or when it fits but the exact sum overflows 64
    // bits.
    const int32_t scale = std::max(a.timescale, b.timescale);
    const Wide sum = roundedDivide(Wide{a.value} * scale, a.timescale) + roundedDivide(Wide{b.value} * scale, b.timescale);
    // Overflow saturates to an infinity instead of wrapping round.
    if (!fitsInt64(sum))
        return sum > 0 ? MediaTime::infinity() : MediaTime::negativeInfinityTime();
    MediaTime r = MediaTime::make(static_cast<int64_t>(sum), scale);
    r.epoch = a.epoch;
    r.flags |= MediaTime::hasBeenRounded;
    return r;
}

}  // namespace

double MediaTime::seconds() const
{
    if (!isValid() || (flags & indefinite))
        return std::numeric_limits<double>::quiet_NaN();
    if (flags & positiveInfinity)
        return std::numeric_limits<double>::infinity();
    if (flags & negativeInfinity)
        return -std::numeric_limits<double>::infinity();
    return static_cast<double>(value) / static_cast<double>(timescale);
}

MediaTime MediaTime::converted(int32_t newTimescale) const
{
    if (!isNumeric() || newTimescale <= 0)
        return *this;
    if (newTimescale == timescale)
        return *this;
    const Wide scaled = Wide{value} * newTimescale;
    const Wide v = roundedDivide(scaled, timescale);
    MediaTime r = make(static_cast<int64_t>(v), newTimescale);
    r.epoch = epoch;
    // Multiplying back shows whether ticks were lost: 1/3 in tenths gives v = 3, and 3 * 3 is not
    // 10, so the result is flagged.
    if (v * timescale != scaled || (flags & hasBeenRounded))
        r.flags |= hasBeenRounded;
    return r;
}

std::strong_ordering compare(const MediaTime& a, const MediaTime& b)
{
    const int ra = rank(a);
    const int rb = rank(b);
    // Only two numbers go on to the exact comparison; two special values of the same rank are
    // equal.
    if (ra != rb || ra != 1)
        return ra <=> rb;
    if (a.epoch != b.epoch)
        return a.epoch <=> b.epoch;
    // Cross-multiplied in 128 bits: exact for every pair of 64-bit values and 32-bit scales.
    return Wide{a.value} * b.timescale <=> Wide{b.value} * a.timescale;
}

MediaTime operator+(const MediaTime& a, const MediaTime& b)
{
    if (!a.isValid() || !b.isValid())
        return MediaTime::invalid();
    if (a.isNumeric() && b.isNumeric()) {
        // Times of different epochs have no common zero, so they have no sum.
        if (a.epoch != b.epoch)
            return MediaTime::invalid();
        return addNumeric(a, b);
    }
    const bool anyIndefinite = (a.flags | b.flags) & MediaTime::indefinite;
    const bool pos = (a.flags | b.flags) & MediaTime::positiveInfinity;
    const bool neg = (a.flags | b.flags) & MediaTime::negativeInfinity;
    // Opposite infinities cancel to no known value, so their sum is indefinite.
    if (anyIndefinite || (pos && neg))
        return MediaTime{0, 0, MediaTime::valid | MediaTime::indefinite, 0};
    return pos ? MediaTime::infinity() : MediaTime::negativeInfinityTime();
}

MediaTime operator-(const MediaTime& a, const MediaTime& b)
{
    if (!b.isValid())
        return MediaTime::invalid();
    // An indefinite right side passes through unchanged and makes the sum indefinite.
    MediaTime negated = b;
    if (b.isNumeric()) {
        negated.value = -b.value;
    } else if (b.flags & MediaTime::positiveInfinity) {
        negated = MediaTime::negativeInfinityTime();
    } else if (b.flags & MediaTime::negativeInfinity) {
        negated = MediaTime::infinity();
    }
    return a + negated;
}

// Both return a reference to an argument, the first on a tie, so the result must not outlive the
// arguments.
const MediaTime& max(const MediaTime& a, const MediaTime& b) { return compare(a, b) >= 0 ? a : b; }
const MediaTime& min(const MediaTime& a, const MediaTime& b) { return compare(a, b) <= 0 ? a : b; }

MediaTime hostTimeNow()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return MediaTime::make(int64_t{ts.tv_sec} * kHostTimescale + ts.tv_nsec, kHostTimescale);
}

}  // namespace tarvo
