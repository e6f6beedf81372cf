#pragma once

#include <compare>
#include <cstdint>

namespace tarvo {

// A rational time: value / timescale seconds. Compared and added exactly, never through
// floating point, so timestamps from clocks with different timescales line up to the tick.
struct MediaTime {
    enum Flags : uint32_t {
        valid = 1u << 0,
        hasBeenRounded = 1u << 1,
        positiveInfinity = 1u << 2,
        negativeInfinity = 1u << 3,
        indefinite = 1u << 4,
    };

    int64_t value = 0;
    int32_t timescale = 0;
    uint32_t flags = 0;
    int64_t epoch = 0;

    static constexpr MediaTime make(int64_t value, int32_t timescale)
    {
        return MediaTime{value, timescale, timescale > 0 ? uint32_t{valid} : 0u, 0};
    }
    static constexpr MediaTime invalid() { return MediaTime{}; }
    static constexpr MediaTime zero() { return make(0, 1); }
    static constexpr MediaTime infinity() { return MediaTime{0, 0, valid | positiveInfinity, 0}; }
    static constexpr MediaTime negativeInfinityTime() { return MediaTime{0, 0, valid | negativeInfinity, 0}; }

    constexpr bool isValid() const { return (flags & valid) != 0; }
    constexpr bool isNumeric() const
    {
        return isValid() && (flags & (positiveInfinity | negativeInfinity | indefinite)) == 0;
    }

    double seconds() const;

    // This time expressed in another timescale, rounded to the nearest tick (half away from zero).
    MediaTime converted(int32_t newTimescale) const;
};

// Total order as the media pipeline uses it: -inf < numbers < indefinite < +inf < invalid, with
// invalid times equal to each other (so max() of anything and an invalid time is invalid).
// Numbers compare exactly across timescales; epochs compare first.
std::strong_ordering compare(const MediaTime& a, const MediaTime& b);
inline std::strong_ordering operator<=>(const MediaTime& a, const MediaTime& b) { return compare(a, b); }
inline bool operator==(const MediaTime& a, const MediaTime& b) { return compare(a, b) == 0; }

// Exact when the least common multiple of the timescales fits 32 bits, else rounded to the
// larger timescale and flagged hasBeenRounded. Invalid in, invalid out.
MediaTime operator+(const MediaTime& a, const MediaTime& b);
MediaTime operator-(const MediaTime& a, const MediaTime& b);

const MediaTime& max(const MediaTime& a, const MediaTime& b);
const MediaTime& min(const MediaTime& a, const MediaTime& b);

// The host clock: CLOCK_MONOTONIC in nanoseconds. Every captured sample carries its time on it.
MediaTime hostTimeNow();
constexpr int32_t kHostTimescale = 1'000'000'000;

}  // namespace tarvo
