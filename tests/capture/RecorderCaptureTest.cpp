// The real Recorder recording real screens and windows with real system sound, judged by the
// files it saves: on the X and sound servers scripts/test starts, and on private ones a test
// may take away.

#include "support/MovieAnalysis.h"
#include "RealRecorder.h"
#include "session/CaptureRegion.h"
#include "session/RecorderTexts.h"
#include "session/SessionFixture.h"
#include "support/MovieFile.h"
#include "x11/PrivateXServer.h"
#include "x11/TestWindows.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

namespace tarvo::test {
namespace {

using tarvo::testing::PrivateXServer;
using tarvo::testing::TestWindows;

constexpr uint32_t kRed = 0xff0000;
constexpr uint32_t kGreen = 0x00ff00;
constexpr uint32_t kBlue = 0x0000ff;

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Lossy coding moves colours a little; a different colour is far away.
bool near(uint32_t rgb, uint32_t expected)
{
    for (int shift : {0, 8, 16})
        if (std::abs(static_cast<int>((rgb >> shift) & 0xff) - static_cast<int>((expected >> shift) & 0xff)) > 24)
            return false;
    return true;
}

struct Picture {
    double seconds;
    uint32_t probe;  // colour at the probed point
};

std::vector<Picture> probe(const std::filesystem::path& file, int x, int y)
{
    std::vector<Picture> pictures;
    forEachPicture(file, [&](double seconds, const PixelBuffer& p) { pictures.push_back({seconds, rgbAt(p, x, y)}); });
    return pictures;
}

// 440 Hz dominates half a second of the sound after it first gets loud.
::testing::AssertionResult hasTheTone(const Sound& sound)
{
    const auto loud = std::find_if(sound.left.begin(), sound.left.end(), [](float v) { return std::abs(v) > 0.1f; });
    if (sound.left.end() - loud < sound.rate)
        return ::testing::AssertionFailure() << "less than 1 s of the tone was recorded";
    const double hertz = dominantFrequency(std::span<const float>(&*loud + sound.rate / 10, sound.rate / 2), sound.rate);
    if (hertz != 440)
        return ::testing::AssertionFailure() << "the loudest frequency is " << hertz << " Hz";
    return ::testing::AssertionSuccess();
}

class DisplayRecording : public RealRecorderTest {
protected:
    // Plays a 440 Hz tone of `seconds` into the sound server's output from now on.
    void playTone(int seconds)
    {
        const auto file = root.path() / "tone.wav";
        writeToneWav(file, 440, seconds);
        tone = playLowLatency(file);
    }
    // Records the display and its sound for `duration` while a tone plays.
    ::testing::AssertionResult recordWithToneFor(std::chrono::milliseconds duration)
    {
        playTone(4);
        makeRecorder();
        recorder->setSystemSound(true);
        if (auto started = startRecording(); !started)
            return started;
        keepRecording(duration);
        return ::testing::AssertionSuccess();
    }

    std::unique_ptr<ChildProcess> tone;
};

TEST_F(DisplayRecording, HasTheDisplaysSizeAPictureForEachChangeAndTheSystemSound)
{
    if (const auto missing = sharedServersMissing())
        GTEST_SKIP() << *missing;
    TestWindows windows;
    ASSERT_TRUE(windows.ok());
    const xcb_window_t changing = windows.create(100, 100, 200, 150, kBlue, true);
    makeRecorder();
    recorder->setSystemSound(true);
    recorder->setCursor(false);
    playTone(6);
    ASSERT_TRUE(startRecording());
    // The changes begin once the recording runs steadily: its first moments start the encoder,
    // which can hold up a loaded machine for longer than a frame.
    keepRecording(300ms);
    // Ten changes a second for three seconds, from a thread of its own so the recorder's event
    // loop runs on meanwhile. Each is at least two frame times after the one before, even on a
    // busy machine, so each must make a picture of its own.
    constexpr int kChanges = 30;
    std::atomic<int> painted{0};
    {
        std::jthread painter([&] {
            const auto begin = std::chrono::steady_clock::now();
            auto last = begin;
            for (int i = 1; i <= kChanges; ++i) {
                std::this_thread::sleep_until(std::max(begin + i * 100ms, last + 70ms));
                windows.fill(changing, i % 2 ? kRed : kBlue, 200, 150);
                last = std::chrono::steady_clock::now();
                ++painted;
            }
        });
        ASSERT_TRUE(runUntil([&] { return painted == kChanges; }, 20s));
    }
    keepRecording(200ms);
    ASSERT_TRUE(stopRecording());
    windows.destroy(changing);

    ASSERT_EQ(movies().size(), 1u);
    ASSERT_EQ(recorder->latest(), movies().front());
    const MovieFacts facts = readMovie(movies().front());
    EXPECT_EQ(facts.width, 1920);
    EXPECT_EQ(facts.height, 1080);
    EXPECT_EQ(facts.audioTracks, 1u);

    // The file's frame rate follows the changes: a picture for each change. A picture without a
    // change is only the writer's refresh of a screen that stood still for a quarter of a second
    // (the start, or the painter held up on a loaded machine), never one right after a change.
    const auto pictures = probe(movies().front(), 200, 175);
    int changesSeen = 0;
    double changedAt = pictures.front().seconds;
    for (std::size_t i = 1; i < pictures.size(); ++i) {
        if (!near(pictures[i].probe, pictures[i - 1].probe)) {
            ++changesSeen;
            changedAt = pictures[i].seconds;
        } else {
            EXPECT_GE(pictures[i].seconds - changedAt, 0.2) << "a picture without a change at " << pictures[i].seconds;
        }
    }
    EXPECT_GE(changesSeen, kChanges - 1) << "changes were lost; " << recorder->notice();

    const Sound sound = readSound(movies().front());
    EXPECT_TRUE(hasTheTone(sound));
    const auto loud = std::find_if(sound.left.begin(), sound.left.end(), [](float v) { return std::abs(v) > 0.1f; });
    EXPECT_LT(sound.timeOf(static_cast<std::size_t>(loud - sound.left.begin())), 0.5) << "the tone plays from the start";
}

// On a machine too loaded to keep up, the notice still counts every frame of a changing screen
// that the file lacks, wherever it was lost: skipped by the capture, or turned away by the writer.
TEST_F(DisplayRecording, UnderLoadTheDropsCountWhatTheFileLacks)
{
    if (const auto missing = sharedServersMissing())
        GTEST_SKIP() << *missing;
    TestWindows windows;
    ASSERT_TRUE(windows.ok());
    const xcb_window_t changing = windows.create(0, 0, 1920, 1080, kBlue, true);
    makeRecorder();
    recorder->setSystemSound(false);
    recorder->setCursor(false);
    recorder->setQuality(Quality::clear);  // the slowest encoder per picture
    ASSERT_TRUE(startRecording());
    constexpr auto kFrame = std::chrono::microseconds(1'000'000 / 30);
    std::set<int64_t> changedFrames;  // the frame times (since the first change) with a change in them
    {
        // The screen changes far more often than frames are taken, while three busy loops
        // share the two cores with the recorder.
        std::atomic<bool> busy{true};
        std::vector<std::jthread> load;
        for (int i = 0; i < 3; ++i)
            load.emplace_back([&] {
                while (busy)
                    std::atomic_signal_fence(std::memory_order_seq_cst);
            });
        std::jthread painter([&] {
            // Ahead of the load where allowed (root), as a user's busy application would be.
            ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), -15);
            const auto begin = std::chrono::steady_clock::now();
            for (int i = 0; busy; ++i) {
                windows.fill(changing, i % 2 ? kRed : kBlue, 1920, 1080);
                changedFrames.insert((std::chrono::steady_clock::now() - begin) / kFrame);
                std::this_thread::sleep_for(5ms);
            }
        });
        keepRecording(3s);
        busy = false;
    }
    ASSERT_TRUE(stopRecording());
    windows.destroy(changing);

    ASSERT_EQ(movies().size(), 1u);
    const MovieFacts facts = readMovie(movies().front());
    const auto due = static_cast<int64_t>(facts.durationSeconds * 30);
    const int64_t changed = static_cast<int64_t>(changedFrames.size());
    const int64_t dropped = droppedIn(recorder->notice());
    const std::string facts_ = recorder->notice() + "; " + std::to_string(facts.videoFrames) + " frames in the file, "
        + std::to_string(changed) + " frame times with a change, " + std::to_string(due) + " in all";
    // Frame times on a loaded machine wander by a few; the count must not fall short beyond that,
    // nor claim more than every frame time the file lacks.
    const int64_t slack = 3 + due / 20;
    EXPECT_GE(dropped, changed - facts.videoFrames - slack) << facts_;
    EXPECT_LE(dropped, due - facts.videoFrames + slack) << facts_;
}

TEST_F(DisplayRecording, AStaticScreenEncodesAlmostNothingAfterTheFirstPicture)
{
    if (const auto missing = sharedServersMissing())
        GTEST_SKIP() << *missing;
    makeRecorder();
    recorder->setSystemSound(false);
    recorder->setCursor(true);  // a pointer that does not move changes nothing either
    ASSERT_TRUE(startRecording());
    keepRecording(3s);
    ASSERT_TRUE(stopRecording());

    ASSERT_EQ(movies().size(), 1u);
    const MovieFacts facts = readMovie(movies().front());
    EXPECT_NEAR(facts.durationSeconds, 3.0, 0.4) << "the first picture lasts until the stop";
    // The first picture, and the same picture four times a second so that the file on disk
    // keeps up; at 60 fps that is 14 pictures instead of 180.
    EXPECT_LE(facts.videoFrames, 14) << "a static screen was encoded frame after frame";
}

TEST_F(DisplayRecording, TheEditingMasterHasAPictureInEveryFrameSlot)
{
    if (const auto missing = sharedServersMissing())
        GTEST_SKIP() << *missing;
    // A small display keeps ProRes in real time under the sanitizers.
    PrivateXServer server{false, "640x480x24"};
    ASSERT_TRUE(server.isRunning());
    TestWindows windows;
    ASSERT_TRUE(windows.ok());
    const xcb_window_t flicker = windows.create(0, 0, 320, 240, kRed, true, "Flicker", "Flicker");
    for (const bool moving : {false, true}) {
        SCOPED_TRACE(moving ? "moving content" : "a static screen");
        recorder.reset();
        makeRecorder();
        recorder->setQuality(Quality::editing);
        recorder->setSystemSound(false);
        recorder->setCursor(false);
        ASSERT_TRUE(startRecording());
        if (moving) {
            // Changes faster than some frames and slower than others, off the frame grid.
            for (int i = 0; i < 60; ++i) {
                windows.fill(flicker, i % 2 ? kGreen : kBlue, 320, 240);
                windows.sync();
                keepRecording(std::chrono::milliseconds(20 + 17 * (i % 3)));
            }
        } else {
            keepRecording(2s);
        }
        ASSERT_TRUE(stopRecording());
        const auto saved = movies();
        ASSERT_EQ(saved.size(), 1u);

        const ProbedPackets probed = probeVideoPackets(saved.front());
        ASSERT_FALSE(probed.packets.empty());
        const int64_t slot = probed.packets.front().duration;
        EXPECT_NEAR(probed.seconds(slot), 1.0 / 30, 1e-9);
        for (std::size_t i = 0; i < probed.packets.size(); ++i) {
            ASSERT_EQ(probed.packets[i].pts, static_cast<int64_t>(i) * slot) << "packet " << i;
            ASSERT_EQ(probed.packets[i].duration, slot) << "packet " << i;
        }
        EXPECT_EQ(probed.timeToSampleEntries, 1);
        EXPECT_NEAR(static_cast<double>(probed.packets.size()), probed.containerSeconds * 30, 1.0);
        EXPECT_GT(probed.containerSeconds, 1.5);
        EXPECT_TRUE(decodesCleanly(saved.front()));
        std::filesystem::remove(saved.front());
    }
}

// A window recording asks the window manager for its list of windows.
struct PrivateDesktop {
    PrivateXServer server{true, "800x600x24"};
    TestWindows windows;
};

::testing::AssertionResult listsWindow(Recorder& recorder, xcb_window_t window)
{
    const bool listed = runUntil([&] {
        const auto& all = recorder.windows();
        if (std::any_of(all.begin(), all.end(), [&](const auto& w) { return w->windowID == window; }))
            return true;
        // The window manager takes a new window over in its own time: ask again.
        auto listing = recorder.loadSources();
        runUntil([&] { return listing.isReady(); });
        return false;
    }, 10s);
    if (!listed)
        return ::testing::AssertionFailure() << "window " << window << " is not listed";
    recorder.setWindowMode(true);
    recorder.setWindowID(window);
    return ::testing::AssertionSuccess();
}

class WindowRecording : public RealRecorderTest {
protected:
    // Opens a red 320 × 240 window titled `title` and chooses it, with neither sound nor the
    // pointer (which rests in the middle of the screen, over the window).
    ::testing::AssertionResult chooseNewWindow(const char* title)
    {
        if (!desktop.server.isRunning() || !desktop.windows.ok())
            return ::testing::AssertionFailure() << "no private desktop";
        target = desktop.windows.create(40, 40, 320, 240, kRed, false, title, "Target");
        makeRecorder();
        recorder->setSystemSound(false);
        recorder->setCursor(false);
        return listsWindow(*recorder, target);
    }

    PrivateDesktop desktop;
    xcb_window_t target = XCB_WINDOW_NONE;
};

TEST_F(WindowRecording, ACoveredWindowRecordsItsOwnPixels)
{
    ASSERT_TRUE(chooseNewWindow("目标窗口"));
    desktop.windows.create(0, 0, 800, 600, kBlue, true);  // covers it, and the whole screen

    ASSERT_TRUE(startRecording());
    keepRecording(700ms);
    desktop.windows.fill(target, kGreen, 320, 240);  // drawn while covered
    keepRecording(700ms);
    ASSERT_TRUE(stopRecording());

    ASSERT_EQ(movies().size(), 1u);
    const MovieFacts facts = readMovie(movies().front());
    EXPECT_EQ(facts.width, 320);
    EXPECT_EQ(facts.height, 240);
    const auto pictures = probe(movies().front(), 160, 120);
    ASSERT_FALSE(pictures.empty());
    EXPECT_TRUE(near(pictures.front().probe, kRed)) << std::hex << pictures.front().probe;
    EXPECT_TRUE(near(pictures.back().probe, kGreen)) << std::hex << pictures.back().probe;
    for (const auto& p : pictures)
        EXPECT_FALSE(near(p.probe, kBlue)) << "the cover shows at " << p.seconds << " s";
}

TEST_F(WindowRecording, AWindowClosedWhileRecordedEndsTheRecordingAndKeepsTheFile)
{
    ASSERT_TRUE(chooseNewWindow("将要关闭"));

    ASSERT_TRUE(startRecording());
    keepRecording(1s);
    desktop.windows.destroy(target);
    ASSERT_TRUE(stopsByItself());

    EXPECT_EQ(recorder->error(), std::string(texts::kInterrupted) + "所录制的窗口已关闭");
    ASSERT_EQ(movies().size(), 1u);
    EXPECT_EQ(recorder->latest(), movies().front());
    const MovieFacts facts = readMovie(movies().front());
    EXPECT_GE(facts.videoFrames, 1);
    EXPECT_NEAR(facts.durationSeconds, 1.0, 0.4);
    ASSERT_TRUE(facts.lastPicture);
    EXPECT_TRUE(near(rgbAt(*facts.lastPicture, 160, 120), kRed));
}

// Paused, the capture takes no pictures but still notices the window going: the recording
// stops and keeps what was recorded before the pause, and nothing of the pause.
TEST_F(WindowRecording, AWindowClosedWhilePausedEndsTheRecordingAndKeepsTheFile)
{
    ASSERT_TRUE(chooseNewWindow("暂停时关闭"));

    ASSERT_TRUE(startRecording());
    keepRecording(1s);
    recorder->pause();
    keepRecording(1500ms);
    desktop.windows.destroy(target);
    ASSERT_TRUE(stopsByItself());

    EXPECT_EQ(recorder->error(), std::string(texts::kInterrupted) + "所录制的窗口已关闭");
    ASSERT_EQ(movies().size(), 1u);
    const MovieFacts facts = readMovie(movies().front());
    EXPECT_NEAR(facts.durationSeconds, 1.0, 0.4);
}

TEST_F(DisplayRecording, LosingTheXServerEndsTheRecordingAndKeepsTheFile)
{
    if (const auto missing = sharedServerMissing())
        GTEST_SKIP() << *missing;
    PrivateXServer server(false, "640x480x24");  // never the shared one: this test kills it
    ASSERT_TRUE(server.isRunning());
    ASSERT_TRUE(recordWithToneFor(1500ms));
    server.kill();
    ASSERT_TRUE(stopsByItself());

    ASSERT_TRUE(recorder->error());
    EXPECT_TRUE(startsWith(*recorder->error(), texts::kInterrupted)) << *recorder->error();
    EXPECT_NE(recorder->error()->find("X 服务器"), std::string::npos) << *recorder->error();
    ASSERT_EQ(movies().size(), 1u);
    const MovieFacts facts = readMovie(movies().front());
    EXPECT_EQ(facts.width, 640);
    EXPECT_NEAR(facts.durationSeconds, 1.5, 0.4);
    ASSERT_EQ(facts.audioTracks, 1u);
    EXPECT_TRUE(hasTheTone(readSound(movies().front())));
}

struct SoundCase {
    const char* name;
    bool systemSound;
};

void PrintTo(const SoundCase& c, std::ostream* os) { *os << "sound " << c.name; }

class WithoutAnAudioServer : public RealRecorderTest, public ::testing::WithParamInterface<SoundCase> {};

TEST_P(WithoutAnAudioServer, SoundOnCannotStartAndSoundOffRecords)
{
    if (const char* display = std::getenv("DISPLAY"); !display || !*display)
        GTEST_SKIP() << "needs the test X server (run through scripts/test)";
    ScopedEnvironment server("PULSE_SERVER", "unix:" + (root.path() / "no-such-server").string());
    makeRecorder();
    recorder->setSystemSound(GetParam().systemSound);
    recorder->start();
    ASSERT_TRUE(runUntil([&] { return recorder->phase() == Phase::recording || !recorder->hasStartTask(); }));

    if (GetParam().systemSound) {
        EXPECT_EQ(recorder->phase(), Phase::idle);
        ASSERT_TRUE(recorder->error());
        EXPECT_TRUE(startsWith(*recorder->error(), std::string(texts::kStartFailed) + "无法连接系统声音服务（"))
            << *recorder->error();
        EXPECT_TRUE(movies().empty()) << "a failed start left a file";
        return;
    }
    ASSERT_EQ(recorder->phase(), Phase::recording) << recorder->error().value_or("");
    keepRecording(1s);
    ASSERT_TRUE(stopRecording());
    EXPECT_FALSE(recorder->error()) << *recorder->error();
    ASSERT_EQ(movies().size(), 1u);
    const MovieFacts facts = readMovie(movies().front());
    EXPECT_EQ(facts.videoTracks, 1u);
    EXPECT_EQ(facts.audioTracks, 0u);
}

INSTANTIATE_TEST_SUITE_P(Sound, WithoutAnAudioServer,
                         ::testing::Values(SoundCase{"on", true}, SoundCase{"off", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DisplayRecording, LosingTheAudioServerEndsTheRecordingAndKeepsTheFile)
{
    if (const char* display = std::getenv("DISPLAY"); !display || !*display)
        GTEST_SKIP() << "needs the test X server (run through scripts/test)";
    if (!haveProgram("pulseaudio"))
        GTEST_SKIP() << "pulseaudio is not installed";
    PrivatePulseServer sound({"module-null-sink sink_name=out rate=48000"});
    ScopedEnvironment address("PULSE_SERVER", sound.address());
    ASSERT_TRUE(recordWithToneFor(1500ms));
    sound.kill();
    ASSERT_TRUE(stopsByItself());

    ASSERT_TRUE(recorder->error());
    EXPECT_TRUE(startsWith(*recorder->error(), std::string(texts::kInterrupted) + "系统声音服务已断开"))
        << *recorder->error();
    ASSERT_EQ(movies().size(), 1u);
    const MovieFacts facts = readMovie(movies().front());
    EXPECT_EQ(facts.videoTracks, 1u);
    ASSERT_EQ(facts.audioTracks, 1u);
    EXPECT_NEAR(facts.durationSeconds, 1.5, 0.4);
    EXPECT_TRUE(hasTheTone(readSound(movies().front()))) << "the sound before the loss was not kept";
}

// A sound server that keeps the recording's stream open but stops feeding it (its output
// suspended): no error arrives, the recording goes on, the saved notice says from when the
// sound was missing, and the file keeps a sound track as long as its picture.
TEST_F(DisplayRecording, SoundThatStopsWithoutAnErrorIsNotedAndTheTrackKeepsItsLength)
{
    if (const char* display = std::getenv("DISPLAY"); !display || !*display)
        GTEST_SKIP() << "needs the test X server (run through scripts/test)";
    if (!haveProgram("pulseaudio") || !haveProgram("pactl"))
        GTEST_SKIP() << "pulseaudio is not installed";
    PrivatePulseServer sound({"module-null-sink sink_name=out rate=48000"});
    ScopedEnvironment address("PULSE_SERVER", sound.address());
    ASSERT_TRUE(recordWithToneFor(1500ms));
    const double flowedUntil = recorder->recordedSeconds();
    ASSERT_EQ(std::system("pactl suspend-sink out 1"), 0);
    keepRecording(3500ms);
    EXPECT_EQ(recorder->phase(), Phase::recording) << "a silent stream is no failure";
    ASSERT_TRUE(stopRecording());

    EXPECT_EQ(recorder->error(), std::nullopt);
    const std::string notice = recorder->notice();
    const auto at = notice.find("（系统声音在 ");
    ASSERT_NE(at, std::string::npos) << notice;
    int h = -1, m = -1, sec = -1;
    ASSERT_EQ(std::sscanf(notice.c_str() + at + std::string("（系统声音在 ").size(), "%d:%d:%d 后中断）", &h, &m, &sec), 3)
        << notice;
    EXPECT_EQ(h * 3600 + m * 60, 0) << notice;
    // Sound flowed until the suspension: it went missing around then, not before.
    EXPECT_GE(sec, int(flowedUntil) - 1) << notice;
    EXPECT_LE(sec, int(flowedUntil) + 1) << notice;

    ASSERT_EQ(movies().size(), 1u);
    const MovieFacts facts = readMovie(movies().front());
    ASSERT_EQ(facts.audioTracks, 1u);
    EXPECT_NEAR(double(facts.audioFrames) / 48000, facts.durationSeconds, 0.05) << "the sound track's length";
    EXPECT_TRUE(hasTheTone(readSound(movies().front()))) << "the sound before the stall was not kept";
}

}  // namespace
}  // namespace tarvo::test

namespace tarvo::test {
namespace {

// A 640×480 display, black but for four coloured quarters of the area 40,30 160×120.
class RegionRecording : public DisplayRecording {
protected:
    void paintQuarters(TestWindows& windows)
    {
        windows.create(0, 0, 640, 480, 0x000000, true);  // over the root's weave
        windows.create(40, 30, 80, 60, kRed, true);
        windows.create(120, 30, 80, 60, kBlue, true);
        windows.create(40, 90, 80, 60, kGreen, true);
        windows.create(120, 90, 80, 60, 0xffffff, true);
        windows.sync();
    }
};

TEST_F(RegionRecording, TheFileIsTheRegionsSizeAndShowsExactlyThatArea)
{
    if (const auto missing = sharedServerMissing())
        GTEST_SKIP() << *missing;
    PrivateXServer server(false, "640x480x24");
    ASSERT_TRUE(server.isRunning());
    TestWindows windows;
    paintQuarters(windows);
    makeRecorder();
    recorder->setSystemSound(false);
    recorder->setCursor(false);
    // As drawn: one pixel too wide and too high for 4:2:0, which takes it off the far edges.
    recorder->setRegionMode(true);
    recorder->setRegion(recordableRegion(Rect{40, 30, 161, 121}));
    ASSERT_TRUE(startRecording());
    keepRecording(1s);
    ASSERT_TRUE(stopRecording());

    ASSERT_EQ(movies().size(), 1u);
    const MovieFacts facts = readMovie(movies().front());
    EXPECT_EQ(facts.width, 160);
    EXPECT_EQ(facts.height, 120);
    int pictures = 0;
    forEachPicture(movies().front(), [&](double, const PixelBuffer& p) {
        ++pictures;
        struct Corner {
            int x, y;
            uint32_t rgb;
        };
        for (const Corner& c : {Corner{0, 0, kRed}, Corner{159, 0, kBlue}, Corner{0, 119, kGreen},
                                Corner{159, 119, 0xffffff}})
            EXPECT_TRUE(near(rgbAt(p, c.x, c.y), c.rgb))
                << c.x << "," << c.y << ": " << std::hex << rgbAt(p, c.x, c.y) << " instead of " << c.rgb;
    });
    EXPECT_GE(pictures, 1);
}

TEST_F(RegionRecording, ARegionTheDisplayNoLongerHoldsCannotStart)
{
    if (const auto missing = sharedServerMissing())
        GTEST_SKIP() << *missing;
    PrivateXServer server(false, "640x480x24");
    ASSERT_TRUE(server.isRunning());
    makeRecorder();
    recorder->setSystemSound(false);
    recorder->setRegionMode(true);
    recorder->setRegion(Rect{600, 400, 128, 128});  // chosen on a larger display
    EXPECT_FALSE(startRecording());
    ASSERT_TRUE(recorder->error());
    EXPECT_NE(recorder->error()->find(texts::kRegionOutsideDisplay), std::string::npos) << *recorder->error();
    EXPECT_TRUE(movies().empty());
}

}  // namespace
}  // namespace tarvo::test
