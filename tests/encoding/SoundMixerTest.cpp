#include "encoding/SoundMixer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace tarvo {
namespace {

constexpr int64_t kMs = 1'000'000;  // host nanoseconds
constexpr int kFramesPerMs = SoundMixer::kRate / 1000;

// `ms` milliseconds of a constant level on both channels, captured at `atMs`.
SampleBuffer::Ptr run(int64_t atMs, int64_t ms, float level)
{
    auto block = std::make_shared<AudioBlock>();
    block->description = AudioStreamDescription::float32Stereo48k();
    const std::vector<float> values(static_cast<std::size_t>(ms * kFramesPerMs * 2), level);
    block->bytes.resize(values.size() * sizeof(float));
    std::memcpy(block->bytes.data(), values.data(), block->bytes.size());
    return SampleBuffer::makeAudio(std::move(block), SampleTiming{MediaTime::make(1, SoundMixer::kRate),
                                                                  MediaTime::make(atMs * kMs, kHostTimescale),
                                                                  MediaTime::invalid()});
}

// The mixed left channel from its first frame, and where it starts (ms on the host clock).
struct Mixed {
    double startMs = -1;
    std::vector<float> left;
    float at(int64_t ms) const { return left.at(static_cast<std::size_t>(ms * kFramesPerMs)); }
    double lengthMs() const { return static_cast<double>(left.size()) / kFramesPerMs; }
};

void collect(Mixed& mixed, const std::vector<SampleBuffer::Ptr>& runs)
{
    for (const auto& sample : runs) {
        if (mixed.startMs < 0)
            mixed.startMs = sample->presentationTime().seconds() * 1000;
        const auto* values = reinterpret_cast<const float*>(sample->audioBlock()->bytes.data());
        const auto frames = sample->audioBlock()->frameCount();
        for (int64_t i = 0; i < frames; ++i)
            mixed.left.push_back(values[2 * i]);
    }
}

TEST(SoundMixer, SourcesAddWhereTheirTimesPutThem)
{
    SoundMixer mixer;
    Mixed mixed;
    // The input starts 30 ms after the system sound and stops sending for 40 ms in between.
    mixer.add(0, run(1000, 100, 0.25f));
    mixer.add(1, run(1030, 20, 0.125f));
    collect(mixed, mixer.take());
    mixer.add(1, run(1090, 10, 0.125f));
    mixer.add(0, run(1100, 100, 0.25f));
    collect(mixed, mixer.take(true));

    EXPECT_DOUBLE_EQ(mixed.startMs, 1000);
    ASSERT_DOUBLE_EQ(mixed.lengthMs(), 200);
    const struct {
        int64_t ms;
        float level;
    } expected[] = {{10, 0.25f}, {35, 0.375f}, {60, 0.25f}, {95, 0.375f}, {150, 0.25f}};
    for (const auto& e : expected)
        EXPECT_FLOAT_EQ(mixed.at(e.ms), e.level) << "at " << e.ms << " ms";
}

TEST(SoundMixer, WaitsForALaggingSourceOnlyAsLongAsItsPatience)
{
    SoundMixer mixer(100 * kFramesPerMs);
    Mixed mixed;
    mixer.add(0, run(0, 50, 0.25f));
    EXPECT_TRUE(mixer.take().empty()) << "the input may still come";
    mixer.add(0, run(50, 250, 0.25f));
    collect(mixed, mixer.take());
    // Out the input's silence as far as the system sound less the patience.
    ASSERT_DOUBLE_EQ(mixed.lengthMs(), 200);
    // The input's late run is left out where the mix has gone, and heard after that.
    mixer.add(1, run(150, 100, 0.5f));
    collect(mixed, mixer.take(true));
    ASSERT_DOUBLE_EQ(mixed.lengthMs(), 300);
    EXPECT_FLOAT_EQ(mixed.at(190), 0.25f);
    EXPECT_FLOAT_EQ(mixed.at(210), 0.75f);
    EXPECT_FLOAT_EQ(mixed.at(260), 0.25f);
}

TEST(SoundMixer, OverlapOfOneSourceIsNotAddedTwice)
{
    SoundMixer mixer;
    Mixed mixed;
    mixer.add(0, run(0, 100, 0.25f));
    mixer.add(0, run(80, 30, 0.25f));  // a re-anchored run reaching back 20 ms
    collect(mixed, mixer.take(true));
    ASSERT_DOUBLE_EQ(mixed.lengthMs(), 110);
    EXPECT_FLOAT_EQ(mixed.at(90), 0.25f);
}

// Chunk times jitter by a few ms on a busy machine. The source's own track takes such a run as
// following the last directly; the mix must too, or it holds the sound a few ms off that track,
// with a click of silence or of lost frames at every chunk.
TEST(SoundMixer, RunsWithinTheCaptureJitterFollowOnAsOnTheSourcesOwnTrack)
{
    const struct {
        const char* name;
        std::vector<double> startsUs;  // of 10 ms runs, after one at 0
        double lengthMs;
        int64_t silentMs;
    } cases[] = {
        {"jittering both ways", {10'300, 19'800, 30'021, 39'979}, 50, 0},
        {"late by nearly the tolerance", {19'900}, 20, 0},
        {"early by nearly the tolerance", {100}, 20, 0},
        {"a real gap", {25'000}, 35, 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SoundMixer mixer;
        Mixed mixed;
        const auto runAtUs = [](double us) {
            auto sample = run(0, 10, 0.25f);
            return sample->copyWithNewTiming(SampleTiming{MediaTime::make(1, SoundMixer::kRate),
                                                          MediaTime::make(std::llround(us * 1000), kHostTimescale),
                                                          MediaTime::invalid()});
        };
        mixer.add(0, runAtUs(0));
        for (const double us : c.startsUs)
            mixer.add(0, runAtUs(us));
        collect(mixed, mixer.take(true));
        ASSERT_DOUBLE_EQ(mixed.lengthMs(), c.lengthMs);
        std::size_t silent = 0;
        for (const float value : mixed.left)
            silent += value == 0.0f;
        EXPECT_EQ(silent, static_cast<std::size_t>(c.silentMs * kFramesPerMs)) << "frames of silence in the mix";
    }
}

TEST(SoundMixer, LimitsTheSumBelowFullScaleAndLeavesOrdinaryLevelsAlone)
{
    for (const float quiet : {0.0f, 0.3f, -0.5f, 0.8f})
        EXPECT_FLOAT_EQ(SoundMixer::limit(quiet), quiet);
    float previous = 0;
    for (float sum = 0.8f; sum <= 2.0f; sum += 0.01f) {
        const float limited = SoundMixer::limit(sum);
        EXPECT_LT(limited, 1.0f) << sum;
        EXPECT_GE(limited, previous) << "the limiter folds back at " << sum;
        EXPECT_FLOAT_EQ(SoundMixer::limit(-sum), -limited);
        previous = limited;
    }
    EXPECT_EQ(SoundMixer::limit(NAN), 0.0f);
}

}  // namespace
}  // namespace tarvo
