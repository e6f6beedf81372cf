// While recording: the live file size, the free-space watch and its automatic stop.
#include "session/MovieFile.h"
#include "session/RecorderTexts.h"
#include "session/SessionFixture.h"

#include <atomic>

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

}  // namespace
}  // namespace tarvo::test
