// The audio timeline against a simulated sound card whose clock drifts and whose timestamps
// jitter: times must stay contiguous but for slides of a few microseconds, and within one video
// frame of the truth.
#include "platform/pulse/AudioClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <vector>

namespace tarvo::pulse {
namespace {

constexpr int64_t kRate = 48000;
constexpr int64_t kVideoFrameNs = 16'000'000;
constexpr int64_t kStartNs = 5'000'000'000'000;  // an arbitrary host-clock reading
// Chunk sizes the server hands out: the usual 10 ms, odd ones, tiny and large.
constexpr int64_t kChunkSizes[] = {480, 441, 1024, 96, 2000, 480, 7, 480};

// A sound card: its clock runs `drift` fast (0.001 = 0.1 %), each measurement of a chunk's
// capture time is off by uniform jitter, and `disturb` may shift or withhold a measurement.
struct Card {
    double drift = 0;
    int64_t jitterNs = 0;
    // (chunk index, true time of its first frame, measured time) -> what the clock is told.
    std::function<std::optional<int64_t>(std::size_t, int64_t, int64_t)> disturb;
    // Extra true time that has passed at a chunk: data the source lost.
    std::function<int64_t(int64_t)> lostBeforeNs = [](int64_t) { return int64_t{0}; };
};

struct Placed {
    int64_t frames;       // received
    int64_t trueStartNs;  // when its first frame was really captured
    bool afterLoss;       // the source lost data before it
    ChunkPlacement placement;
};

std::vector<Placed> run(const Card& card, double seconds)
{
    AudioClock clock;
    std::mt19937_64 random(42);
    std::uniform_int_distribution<int64_t> jitter(-card.jitterNs, card.jitterNs);
    std::vector<Placed> placed;
    int64_t received = 0;
    const auto total = static_cast<int64_t>(seconds * kRate);
    for (std::size_t i = 0; received < total; ++i) {
        const int64_t frames = kChunkSizes[i % std::size(kChunkSizes)];
        const double trueSeconds = static_cast<double>(received) / (kRate * (1 + card.drift));
        const int64_t lostNs = card.lostBeforeNs(static_cast<int64_t>(trueSeconds * 1e9));
        const int64_t trueNs = kStartNs + static_cast<int64_t>(std::llround(trueSeconds * 1e9)) + lostNs;
        std::optional<int64_t> measured = trueNs + jitter(random);
        if (card.disturb)
            measured = card.disturb(i, trueNs, *measured);
        placed.push_back({frames, trueNs, lostNs != 0, clock.place(frames, measured)});
        received += frames;
    }
    return placed;
}

int64_t framesNs(int64_t frames) { return frames * 1'000'000'000 / kRate; }

// What every run must show: each chunk starts where the one before it ended, give or take a
// slide of at most its share of the chunk, and nothing is placed a video frame off.
void expectContiguousAndLocked(const std::vector<Placed>& placed, int maxReanchors = 0)
{
    int reanchors = 0;
    for (std::size_t i = 0; i < placed.size(); ++i) {
        const auto& p = placed[i];
        const int64_t slew = p.placement.slewNs;
        ASSERT_LE(std::abs(slew), framesNs(std::max<int64_t>(1, p.frames / 200)) + 1) << "chunk " << i;
        if (i > 0 && !p.placement.reanchored) {
            const auto& before = placed[i - 1];
            const int64_t expected = before.placement.presentationNs + framesNs(before.frames) + slew;
            ASSERT_NEAR(p.placement.presentationNs, expected, 1) << "chunk " << i << " is not contiguous";
        }
        reanchors += p.placement.reanchored ? 1 : 0;
        if (maxReanchors == 0) {
            ASSERT_LT(std::abs(p.placement.presentationNs - p.trueStartNs), kVideoFrameNs)
                << "chunk " << i << " at " << static_cast<double>(p.trueStartNs - kStartNs) / 1e9 << " s";
        }
    }
    EXPECT_LE(reanchors, maxReanchors);
}

struct DriftCase {
    const char* name;
    double drift;
    int64_t jitterNs;
};

class AudioClockDrift : public testing::TestWithParam<DriftCase> {};

TEST_P(AudioClockDrift, StaysContiguousAndWithinOneVideoFrameForTenMinutes)
{
    const auto& c = GetParam();
    const auto placed = run(Card{c.drift, c.jitterNs, {}}, 600);
    expectContiguousAndLocked(placed);

    int64_t corrected = 0;
    for (const auto& p : placed)
        corrected += std::abs(p.placement.slewNs);
    if (c.drift == 0)
        EXPECT_EQ(corrected, 0) << "an exact clock needs no corrections, jitter or not";
    else
        EXPECT_GT(corrected, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, AudioClockDrift,
    testing::Values(DriftCase{"exact", 0, 0}, DriftCase{"exactWithJitter", 0, 3'000'000},
                    DriftCase{"fast", 0.001, 3'000'000}, DriftCase{"slow", -0.001, 3'000'000},
                    DriftCase{"fastPoorCard", 0.003, 5'000'000}, DriftCase{"slowPoorCard", -0.003, 5'000'000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AudioClock, LateMeasurementsAndGapsInMeasuringDoNotMoveTheTimeline)
{
    Card card{0.001, 2'000'000, {}};
    card.disturb = [](std::size_t i, int64_t, int64_t measured) -> std::optional<int64_t> {
        if (i % 500 == 0 && i > 0)
            return measured + 50'000'000;  // a callback that ran late
        if (i % 3000 >= 2980 && i % 3000 < 2983)
            return measured + 40'000'000;  // a short burst of them
        if (i > 5000 && i < 5500)
            return std::nullopt;  // no timing for seconds, and then a late one
        return measured;
    };
    expectContiguousAndLocked(run(card, 300));
}

struct JumpCase {
    const char* name;
    int64_t jumpNs;  // how far the source's times move at once, 30 s in
};

class AudioClockJump : public testing::TestWithParam<JumpCase> {};

TEST_P(AudioClockJump, ReanchorsOnceAndSoon)
{
    const int64_t jump = GetParam().jumpNs;
    constexpr int64_t kAt = 30'000'000'000;
    Card card{0.001, 2'000'000, {}};
    card.lostBeforeNs = [&](int64_t elapsedNs) { return elapsedNs >= kAt ? jump : 0; };
    const auto placed = run(card, 60);
    expectContiguousAndLocked(placed, 1);

    int reanchors = 0;
    int64_t offAfterJumpNs = 0;  // audio placed more than a video frame off, after the jump
    for (const auto& p : placed) {
        reanchors += p.placement.reanchored;
        if (std::abs(p.placement.presentationNs - p.trueStartNs) >= kVideoFrameNs) {
            ASSERT_TRUE(p.afterLoss) << "off before the jump";
            offAfterJumpNs += framesNs(p.frames);
        }
    }
    EXPECT_EQ(reanchors, 1);
    EXPECT_LE(offAfterJumpNs, 150'000'000) << "the jump went unnoticed for too long";
}

INSTANTIATE_TEST_SUITE_P(Jumps, AudioClockJump,
                         testing::Values(JumpCase{"lostQuarterSecond", 250'000'000},
                                         JumpCase{"lostTwoFrames", 30'000'000},
                                         JumpCase{"backwards", -40'000'000}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvo::pulse
