// The recorder's settings, their first values, the change signal and the clock text.
#include "session/RecorderTexts.h"
#include "session/SessionFixture.h"

namespace tarvo::test {
namespace {

using RecorderState = SessionTest;

TEST_F(RecorderState, StartsWithTheDefaultsAndTouchesNothing)
{
    // An entry in the preferences would replace the default folder that is checked below.
    preferences.values.clear();
    for (const bool permission : {true, false}) {
        // Set before the recorder is made, since permissionGranted() is read without any listing
        // or start in between.
        capture.permission = permission;
        Recorder& r = makeRecorder();

        EXPECT_EQ(r.phase(), Phase::idle);
        EXPECT_TRUE(r.displays().empty());
        EXPECT_TRUE(r.windows().empty());
        EXPECT_EQ(r.displayID(), 0u);
        EXPECT_EQ(r.windowID(), 0u);
        EXPECT_FALSE(r.windowMode());
        EXPECT_EQ(r.quality(), Quality::clear);
        EXPECT_EQ(r.fps(), 60);
        EXPECT_TRUE(r.systemSound());
        EXPECT_TRUE(r.cursor());
        EXPECT_TRUE(r.countdownEnabled());
        EXPECT_EQ(r.countdown(), 3);
        EXPECT_EQ(r.elapsed(), 0.0);
        EXPECT_EQ(r.clockText(), "00:00:00");
        EXPECT_EQ(r.error(), std::nullopt);
        EXPECT_EQ(r.notice(), "原生像素录制，让文字和细节保持清楚。");
        EXPECT_FALSE(r.loading());
        EXPECT_EQ(r.folder(), root / "Videos" / "Tarvo录屏");
        EXPECT_EQ(r.latest(), std::nullopt);
        EXPECT_EQ(r.actualSize(), "原生分辨率");
        EXPECT_EQ(r.liveFileSizeText(), "");
        EXPECT_EQ(r.permissionGranted(), permission);
        EXPECT_FALSE(r.hasStartTask());
    }
    // No listing and no folder at construction.
    EXPECT_EQ(capture.contentRequests, 0);
    // Checked after both recorders were made: folder() names the default path without creating it.
    EXPECT_FALSE(fs::exists(root / "Videos"));
}

TEST_F(RecorderState, TakesTheStoredFolderAsItIs)
{
    struct Case {
        // nullopt leaves the entry out altogether, which is a different case from an entry that is
        // empty.
        std::optional<std::string> stored;
        fs::path expected;
    };
    const Case cases[] = {
        {"/nowhere/at/all", "/nowhere/at/all"},
        {"/srv/录屏 folder/", "/srv/录屏 folder/"},
        // An empty entry names no folder; the default is used rather than the working directory.
        {"", root / "Videos" / "Tarvo录屏"},
        {std::nullopt, root / "Videos" / "Tarvo录屏"},
    };
    for (const auto& c : cases) {
        // Without this the last case, which stores nothing, would still find the entry of the case
        // before it.
        preferences.values.clear();
        if (c.stored)
            preferences.values["recordingFolder"] = *c.stored;
        // Paths are compared element by element, so "/srv/录屏 folder/" and the same path without
        // its final slash are unequal. The slash must therefore survive as stored.
        EXPECT_EQ(makeRecorder().folder(), c.expected) << c.stored.value_or("(none)");
    }
    EXPECT_FALSE(fs::exists("/nowhere"));
}

TEST_F(RecorderState, AnnouncesEveryAssignmentOfASetting)
{
    Recorder& r = makeRecorder();
    int changes = 0;
    // Connected after construction, so the count starts from zero with the first assignment.
    QObject::connect(&r, &Recorder::changed, [&] { ++changes; });

    // Each setter assigns once, also when the value does not change.
    const std::vector<std::function<void()>> assignments = {
        [&] { r.setWindowMode(false); },
        [&] { r.setDisplayID(0); },
        [&] { r.setWindowID(0); },
        [&] { r.setQuality(Quality::clear); },
        [&] { r.setFps(60); },
        [&] { r.setSystemSound(true); },
        [&] { r.setCursor(true); },
        [&] { r.setCountdownEnabled(true); },
        [&] { r.clearError(); },
        [&] { r.setRegionMode(true); },
        [&] { r.setRegion(Rect{0, 0, 640, 480}); },
        [&] { r.setWindowMode(true); },
        [&] { r.setQuality(Quality::editing); },
        [&] { r.setFps(30); },
    };
    // Checked after every step and not once at the end, so that a setter that signals twice cannot
    // make up for one that stays silent, and the index names the culprit.
    for (std::size_t i = 0; i < assignments.size(); ++i) {
        assignments[i]();
        EXPECT_EQ(changes, static_cast<int>(i + 1)) << "assignment " << i;
    }
    EXPECT_TRUE(r.windowMode());
    // Region mode was turned on earlier in the list and setWindowMode(true) turned it off again.
    // The count above shows that this happens within the one signal of that assignment.
    EXPECT_FALSE(r.regionMode()) << "one kind of source at a time";
    EXPECT_EQ(r.quality(), Quality::editing);
    EXPECT_EQ(r.fps(), 30);
}

// Fractions are cut off and not rounded, so 59.999 stays at 59 seconds. 3725.9 becomes 3725 = 1 ×
// 3600 + 2 × 60 + 5. The hours do not wrap at a day and may take a third digit, as 360000 / 3600 =
// 100 shows.
TEST(RecorderClock, ShowsWholeSecondsAsHoursMinutesSeconds)
{
    struct Case {
        double seconds;
        const char* text;
    };
    const Case cases[] = {
        {0, "00:00:00"},           {59.999, "00:00:59"}, {60, "00:01:00"},
        {3725.9, "01:02:05"},      {86400, "24:00:00"},  {360000, "100:00:00"},
        {-3, "00:00:00"},  // a clock set back never shows a negative time
    };
    for (const auto& c : cases)
        EXPECT_EQ(texts::clockText(c.seconds), c.text) << c.seconds;
}

}  // namespace
}  // namespace tarvo::test
