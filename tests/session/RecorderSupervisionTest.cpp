// While recording: the live file size, the free-space watch and its automatic stop.
#include "support/MovieFile.h"
#include "session/RecorderTexts.h"
#include "session/SessionFixture.h"

#include <atomic>
#include <cstdio>
#include <optional>

namespace tarvo::test {
namespace {

using RecorderSupervision = SessionTest;

constexpr int64_t kPlenty = int64_t{10} * 1024 * 1024 * 1024;

TEST_F(RecorderSupervision, ShowsTheGrowingFileSizeOnceItHasBytes)
{
    Recorder& r = makeRecorder();
    r.setQuality(Quality::compatible);
    r.setSystemSound(false);
    std::vector<std::string> sizes;
    QObject::connect(&r, &Recorder::changed, [&] {
        if (sizes.empty() || sizes.back() != r.liveFileSizeText())
            sizes.push_back(r.liveFileSizeText());
    });
    ASSERT_TRUE(startRecording());
    ASSERT_TRUE(runUntil([&] { return !r.liveFileSizeText().empty(); }, 5s));
    runFor(2500ms);

    // The size starts empty (nothing written yet) and then only ever names bytes on disk.
    ASSERT_FALSE(sizes.empty());
    EXPECT_EQ(sizes.front(), "");
    for (std::size_t i = 1; i < sizes.size(); ++i)
        EXPECT_FALSE(sizes[i].empty()) << i;
    EXPECT_GE(r.elapsed(), 2.5);

    ASSERT_TRUE(stopRecording());
    EXPECT_EQ(r.liveFileSizeText(), "");
}

TEST_F(RecorderSupervision, StopsAndSavesBelow250MiBFreeButNotBeforeFiveSeconds)
{
    struct Case {
        int64_t freeWhileRecording;
        bool stops;
    };
    // 250 × 1024 × 1024 is the line, not 250,000,000.
    const Case cases[] = {{262'144'000, false}, {262'143'999, true}, {0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.freeWhileRecording);
        fs::remove_all(folder);
        std::atomic<int64_t> free = kPlenty;
        measureSpace = [&](const fs::path&) -> std::optional<int64_t> { return free.load(); };
        Recorder& r = makeRecorder();
        r.setQuality(Quality::compatible);
        r.setSystemSound(false);
        r.setFps(30);
        ASSERT_TRUE(startRecording());
        // Low from the first tick on: still no check before five seconds have passed.
        free = c.freeWhileRecording;
        runFor(4500ms);
        EXPECT_EQ(r.phase(), Phase::recording);

        const bool stopped = runUntil([&] { return r.phase() == Phase::idle; }, 2s);
        EXPECT_EQ(stopped, c.stops);
        if (!c.stops) {
            ASSERT_TRUE(stopRecording());
            EXPECT_EQ(r.error(), std::nullopt);
            continue;
        }
        EXPECT_EQ(r.error(), std::string(texts::kInterrupted) + texts::kLowSpaceReason);
        ASSERT_TRUE(r.latest());
        EXPECT_EQ(filesIn(folder), std::vector<std::string>{r.latest()->filename().string()});
        EXPECT_GT(readMovie(*r.latest()).durationSeconds, 4.5);
        EXPECT_EQ(power.held(), 0);
    }
}

TEST_F(RecorderSupervision, AnUnknownFreeSpaceNeverStopsTheRecording)
{
    measureSpace = [](const fs::path&) -> std::optional<int64_t> { return std::nullopt; };
    Recorder& r = makeRecorder();
    r.setQuality(Quality::compatible);
    r.setSystemSound(false);
    ASSERT_TRUE(startRecording());
    runFor(5500ms);
    EXPECT_EQ(r.phase(), Phase::recording);
    ASSERT_TRUE(stopRecording());
    EXPECT_EQ(r.error(), std::nullopt);
}

// Seconds of the "（系统声音在 HH:MM:SS 后中断）" part of a notice; none without one.
std::optional<int> soundMissingAfterIn(const std::string& notice)
{
    const std::string opening = "（系统声音在 ";
    const auto at = notice.find(opening);
    if (at == std::string::npos || notice.find(" 后中断）", at) == std::string::npos)
        return std::nullopt;
    int h = 0, m = 0, sec = 0;
    if (std::sscanf(notice.c_str() + at + opening.size(), "%d:%d:%d", &h, &m, &sec) != 3)
        return std::nullopt;
    return h * 3600 + m * 60 + sec;
}

// Sound that stops arriving while its stream stays open, without an error: noted in the saved
// notice from when it was missing once it has been missing for 2 s, never for a short pause;
// the sound track stays as long as the picture either way.
TEST_F(RecorderSupervision, NotesSoundThatStopsArrivingWithoutAnError)
{
    struct Case {
        const char* name;
        std::optional<std::chrono::milliseconds> silence;  // none: sound throughout
        bool noted;
    };
    const Case cases[] = {
        {"a stall of 3.5 s", 3500ms, true},
        {"a short pause", 500ms, false},
        {"sound throughout", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        capture.soundSilenced = false;
        Recorder& r = makeRecorder();
        r.setQuality(Quality::compatible);
        r.setFps(30);
        r.setSystemSound(true);
        ASSERT_TRUE(startRecording());
        runFor(1500ms);
        const double silencedFrom = r.recordedSeconds();
        if (c.silence) {
            capture.soundSilenced = true;
            runFor(*c.silence);
            capture.soundSilenced = false;
        }
        const double silencedTo = r.recordedSeconds();
        runFor(1000ms);
        ASSERT_TRUE(stopRecording());
        ASSERT_TRUE(r.latest());

        const auto missingAfter = soundMissingAfterIn(r.notice());
        EXPECT_EQ(missingAfter.has_value(), c.noted) << r.notice();
        if (missingAfter) {
            // The last sound ended between the last moment it surely flowed and the silence.
            EXPECT_GE(*missingAfter, int(silencedFrom) - 1) << r.notice();
            EXPECT_LE(*missingAfter, int(silencedTo)) << r.notice();
        }
        const MovieFacts movie = readMovie(*r.latest());
        EXPECT_NEAR(double(movie.audioFrames) / 48000, movie.durationSeconds, 0.05) << "the sound track's length";
    }
}

}  // namespace
}  // namespace tarvo::test
