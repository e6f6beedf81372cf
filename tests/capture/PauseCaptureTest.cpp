// Pausing a real recording of the test X server with real system sound: a source flashes the
// screen and beeps at the same instants all along, and the saved file holds the flashes and
// beeps of the recorded stretches only, each flash with its beep, whatever the pauses.

#include "platform/ffmpeg/FFmpegServices.h"
#include "support/FlashBeepSource.h"
#include "support/MovieAnalysis.h"
#include "RealRecorder.h"

#include "support/MovieFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

namespace tarvo::test {
namespace {

constexpr auto kPeriod = std::chrono::microseconds(510'000);
constexpr double kTolerance = 0.040;  // seconds
constexpr int kFps = 30;

double seconds(int64_t ns) { return static_cast<double>(ns) / 1e9; }

class PausedRecording : public RealRecorderTest {};

TEST_F(PausedRecording, KeepsOnlyTheRecordedStretchesWithEachFlashBesideItsBeep)
{
    if (const auto missing = sharedServersMissing())
        GTEST_SKIP() << *missing;
    makeRecorder();
    recorder->setQuality(Quality::compatible);
    recorder->setSystemSound(true);
    recorder->setCursor(false);
    recorder->setFps(kFps);
    FlashBeepSource source(kPeriod);
    ASSERT_TRUE(startRecording());

    // Recorded and paused stretches on the host clock: a short pause and a long one.
    struct Stretch {
        int64_t fromNs;
        int64_t untilNs;
    };
    std::vector<Stretch> recorded;
    const auto now = [] { return hostTimeNow().converted(kHostTimescale).value; };
    int64_t from = now();
    for (const auto& [record, pause] : {std::pair{2500ms, 300ms}, std::pair{2500ms, 2000ms}}) {
        keepRecording(record);
        recorder->pause();
        ASSERT_TRUE(recorder->paused());
        recorded.push_back({from, now()});
        const std::string clock = recorder->clockText();
        keepRecording(pause);
        EXPECT_EQ(recorder->clockText(), clock) << "the clock stands still while paused";
        recorder->resume();
        from = now();
    }
    keepRecording(2500ms);
    recorded.push_back({from, now()});
    const double elapsed = recorder->recordedSeconds();
    ASSERT_TRUE(stopRecording());
    source.stop();

    ASSERT_EQ(movies().size(), 1u);
    const auto file = movies().front();
    const double duration = readIndex(file).durationSeconds;
    double recordedSeconds = 0;
    for (const auto& s : recorded)
        recordedSeconds += seconds(s.untilNs - s.fromNs);
    // The file is as long as the clock said, and holds nothing of the 2.3 s of pauses.
    EXPECT_NEAR(duration, elapsed, 2.0 / kFps);
    EXPECT_NEAR(duration, recordedSeconds, 0.25);

    const std::vector<double> flashes = flashOnsets(file, kFps);
    // A pause takes out quiet between beeps: two beeps may follow each other in the file with
    // far less than the source's 450 ms of quiet between them.
    const auto beeps = soundOnsets(readSound(file), static_cast<float>(FlashBeepSource::kBeepAmplitude * 0.4), 0.03);
    ASSERT_FALSE(flashes.empty());
    ASSERT_FALSE(beeps.empty());

    // The source draws a flash a moment after its beep is heard; that much is the source's.
    double sourceLateness = 0;
    int drawnWhileRecorded = 0;
    int drawnWellInside = 0;
    for (const auto& e : source.events()) {
        sourceLateness = std::max(sourceLateness, seconds(e.flashNs - e.beepNs));
        for (const auto& s : recorded) {
            if (e.flashNs >= s.fromNs && e.flashNs < s.untilNs)
                ++drawnWhileRecorded;
            if (e.flashNs >= s.fromNs + 100'000'000 && e.flashNs < s.untilNs - 100'000'000)
                ++drawnWellInside;
        }
    }
    // A flash drawn while paused and still lit at a resume (a flash lasts 150 ms) shows in the
    // first picture after it without its beep, which fell in the pause. On a loaded machine that
    // picture may come a while after the resume: it is the first flash from the resume on.
    std::set<std::size_t> litAtResume;  // into `flashes`
    double resumedAt = 0;
    const auto flashNs = std::chrono::duration_cast<std::chrono::nanoseconds>(FlashBeepSource::kFlashLength).count();
    const auto events = source.events();
    for (std::size_t i = 1; i < recorded.size(); ++i) {
        resumedAt += seconds(recorded[i - 1].untilNs - recorded[i - 1].fromNs);
        const int64_t resumeNs = recorded[i].fromNs;
        const bool lit = std::any_of(events.begin(), events.end(), [&](const FlashBeepSource::Event& e) {
            return e.flashNs < resumeNs && e.flashNs + flashNs > resumeNs;
        });
        const auto first = std::find_if(flashes.begin(), flashes.end(), [&](double f) { return f > resumedAt - 0.1; });
        if (lit && first != flashes.end())
            litAtResume.insert(static_cast<std::size_t>(first - flashes.begin()));
    }
    // Each flash of the file beside its beep, after every resume as before the first pause.
    for (std::size_t i = 0; i < flashes.size(); ++i) {
        if (litAtResume.count(i))
            continue;
        const double flash = flashes[i];
        const double beep = *std::min_element(beeps.begin(), beeps.end(), [&](double a, double b) {
            return std::abs(a - flash) < std::abs(b - flash);
        });
        EXPECT_NEAR(beep - flash, 0.0, kTolerance + sourceLateness) << "the flash at " << flash << " s";
    }
    // Every flash drawn while recording is there, and none drawn while paused.
    EXPECT_GE(static_cast<int>(flashes.size()), drawnWellInside);
    EXPECT_LE(static_cast<int>(flashes.size() - litAtResume.size()), drawnWhileRecorded);
}

}  // namespace
}  // namespace tarvo::test
