// Picture and sound stay together over a long recording: a source flashes the screen and beeps
// at the same instants, and in the saved file every flash and its beep are within 40 ms of
// each other, from the first to the last, with none of them lost.

#include "support/FlashBeepSource.h"
#include "support/FlashBeepSync.h"
#include "support/MovieAnalysis.h"
#include "RealRecorder.h"

#include "support/MovieFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <ostream>
#include <string>

namespace tarvo::test {
namespace {

// Not a multiple of the frame time, so the flashes fall on every part of the frame grid and
// its rounding averages out.
constexpr auto kPeriod = std::chrono::microseconds(1'010'000);
constexpr double kTolerance = 0.040;  // seconds

struct SyncCase {
    const char* name;
    Quality quality;
    int fps;
    std::chrono::seconds length;
    SoundSource source;
};

void PrintTo(const SyncCase& c, std::ostream* os) { *os << c.name; }

class AvSync : public RealRecorderTest, public ::testing::WithParamInterface<SyncCase> {};

// A minute of the fast preset; the editing master, whose pictures are moved onto a constant
// frame grid (by up to half a frame, either way); and only the source's own sound, recorded
// stream by stream on each kind of server.
INSTANTIATE_TEST_SUITE_P(Presets, AvSync,
                         ::testing::Values(SyncCase{"compatible", Quality::compatible, 60, 61s, kSoundSources[0]},
                                           SyncCase{"editing", Quality::editing, 60, 21s, kSoundSources[0]},
                                           SyncCase{"pulseaudioApplication", Quality::compatible, 60, 21s,
                                                    kSoundSources[1]},
                                           SyncCase{"pipewireApplication", Quality::compatible, 60, 21s,
                                                    kSoundSources[2]}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(AvSync, FlashesAndBeepsStayTogether)
{
    if (const auto missing = useSoundServer(GetParam().source))
        GTEST_SKIP() << *missing;
    const int kFps = GetParam().fps;
    makeRecorder();
    recorder->setQuality(GetParam().quality);
    recordSoundOf(GetParam().source, FlashBeepSource::kApplicationName);
    recorder->setCursor(false);
    recorder->setFps(kFps);
    FlashBeepSource source(kPeriod);
    ASSERT_TRUE(startRecording());
    keepRecording(GetParam().length);
    ASSERT_TRUE(stopRecording());
    source.stop();

    const auto events = source.events();
    // A flash a period, from about a second in.
    ASSERT_GE(events.size(), static_cast<std::size_t>(GetParam().length.count() * 9 / 10));
    ASSERT_EQ(movies().size(), 1u);
    const auto file = movies().front();
    const double duration = readIndex(file).durationSeconds;

    const std::vector<double> flashes = flashOnsets(file, kFps);
    const Sound sound = readSound(file);
    const auto beeps = soundOnsets(sound, static_cast<float>(FlashBeepSource::kBeepAmplitude * 0.4), 0.3);
    ASSERT_FALSE(flashes.empty()) << "no flash was recorded";
    ASSERT_FALSE(beeps.empty()) << "no beep was recorded";

    // Each recorded flash with the beep nearest to it.
    const double origin = fileOrigin(flashes, events);
    std::vector<double> errors;
    double sourceLateness = 0;
    for (const BeepOffset& offset : beepOffsets(flashes, beeps, events, origin)) {
        sourceLateness = std::max(sourceLateness, offset.drawnAfterBeep);
        errors.push_back(offset.error);
    }
    const auto [least, most] = std::minmax_element(errors.begin(), errors.end());
    const double mean = std::accumulate(errors.begin(), errors.end(), 0.0) / static_cast<double>(errors.size());
    std::printf("A/V sync over %zu flashes and %zu beeps in %.1f s: sound minus picture %+.1f ms on average, "
                "from %+.1f to %+.1f ms (the source drew flashes up to %.1f ms after their beeps)\n",
                flashes.size(), beeps.size(), duration, mean * 1e3, *least * 1e3, *most * 1e3, sourceLateness * 1e3);
    for (std::size_t i = 0; i < errors.size(); ++i)
        EXPECT_NEAR(errors[i], 0.0, kTolerance) << "flash " << i << " at " << flashes[i] << " s";

    // Every flash the source drew while the recording ran is in the file, and its beep too.
    for (const auto& e : events) {
        const double at = seconds(e.flashNs) - origin;
        if (at < 0.1 || at > duration - 0.1)
            continue;
        EXPECT_LT(std::abs(nearestTime(flashes, at) - at), kTolerance) << "the flash at " << at << " s is lost";
        const double heard = seconds(e.beepNs) - origin;
        EXPECT_LT(std::abs(nearestTime(beeps, heard) - heard), kTolerance) << "the beep at " << heard << " s is lost";
    }
}

}  // namespace
}  // namespace tarvo::test
