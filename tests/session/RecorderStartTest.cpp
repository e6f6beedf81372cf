// Starting a recording: the start task, the countdown, begin() and every way a start fails.
#include "platform/ffmpeg/FFmpegServices.h"
#include "session/CaptureSettings.h"
#include "support/MovieFile.h"
#include "session/SessionFixture.h"

#include "platform/Error.h"
#include "support/ForwardingAssetWriter.h"

#include <QCoroTask>
#include <QDateTime>
#include <QRegularExpression>
#include <QTimer>

#include <atomic>
#include <fstream>
#include <mutex>

namespace tarvo::test {
namespace {

using RecorderStart = SessionTest;

// Drives a Recorder from start() to recording, or back to idle, and checks the phases it passes,
// what it asks of the scripted capture service and which files it leaves. A RecorderStart test
// usually sets the fixture's hooks and scripted state, calls makeRecorder(), lists the sources,
// starts, turns the event loop with runUntil() or settles(), then stops. Hooks such as makeWriter,
// measureSpace and checkSystemSound are set before makeRecorder() throughout. The capture counters
// live as long as the test, so loops compare differences or clear them between passes.
// CountedWriter adds the writer's side of the timeline, and the kStartFailures table feeds one
// shared test for failing starts.
std::chrono::milliseconds inMilliseconds(std::chrono::steady_clock::duration d)
{
    // The cast drops fractions of a millisecond, so the gap between two converted times can come
    // out almost 1 ms short. The 995 ms bound in the countdown test leaves room for that.
    return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

TEST_F(RecorderStart, CountsDownThreeTwoOneOneSecondApart)
{
    Recorder& r = makeRecorder();
    // With the sources already known, start() can enter the countdown before it returns, which the
    // checks right after it rely on. Without a listing the start would first have to fetch one.
    QCoro::waitFor(r.loadSources());
    // Attached before start() so the log also catches the entry for 3, which is set inside that
    // call and serves as the zero point for the first gap.
    PhaseLog log(r);

    r.start();
    // start() returns with the task already counting.
    EXPECT_EQ(r.phase(), Phase::countdown);
    EXPECT_EQ(r.countdown(), 3);
    EXPECT_TRUE(r.hasStartTask());
    ASSERT_TRUE(runUntil([&] { return r.phase() == Phase::recording; }));

    std::vector<std::pair<std::string, std::chrono::milliseconds>> steps;
    // Entries for other phases are dropped, so a correct run leaves exactly four: 3, 2, 1 and
    // starting. A skipped or repeated number changes the size and stops the test before the
    // indexing below.
    for (const auto& e : log.entries()) {
        if (e.phase == Phase::countdown)
            steps.emplace_back("countdown " + std::to_string(e.countdown), inMilliseconds(e.at));
        else if (e.phase == Phase::starting)
            steps.emplace_back("starting", inMilliseconds(e.at));
    }
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_EQ(steps[0].first, "countdown 3");
    EXPECT_EQ(steps[1].first, "countdown 2");
    EXPECT_EQ(steps[2].first, "countdown 1");
    EXPECT_EQ(steps[3].first, "starting");
    // Compares neighbours, so four entries give three gaps: 3 to 2, 2 to 1, and 1 to starting. The
    // upper bound is loose because a busy machine may deliver a timer late, but it still tells one
    // second from two.
    for (std::size_t i = 1; i < steps.size(); ++i) {
        const auto step = steps[i].second - steps[i - 1].second;
        EXPECT_GE(step, 995ms) << steps[i].first;  // never early
        EXPECT_LT(step, 1600ms) << steps[i].first;
    }
    // The task is over once the recording runs; the counter keeps its last value.
    EXPECT_FALSE(r.hasStartTask());
    EXPECT_EQ(r.countdown(), 1);
    ASSERT_TRUE(stopRecording());
}

TEST_F(RecorderStart, CancellingTheCountdownReturnsToIdleAtOnce)
{
    Recorder& r = makeRecorder();
    QCoro::waitFor(r.loadSources());
    r.start();
    // Cancels in the middle of the count, after one step has already fired, so the step still
    // pending is what has to be stopped.
    ASSERT_TRUE(runUntil([&] { return r.countdown() == 2; }));

    r.cancelCountdown();
    EXPECT_EQ(r.phase(), Phase::idle);
    EXPECT_FALSE(r.hasStartTask());
    EXPECT_EQ(r.error(), std::nullopt);

    // At the cancel the numbers 2 and 1 were still to run, about 2000 ms. Waiting 2500 ms gives a
    // leftover step time to start a capture, which the empty startedAt would reveal.
    runFor(2500ms);  // past the moment the countdown would have ended
    EXPECT_EQ(r.phase(), Phase::idle);
    EXPECT_TRUE(capture.startedAt.empty());
    EXPECT_EQ(capture.streamsAlive, 0) << "what the countdown prepared is let go";

    // A new start is accepted and counts from 3 again.
    r.start();
    EXPECT_EQ(r.phase(), Phase::countdown);
    EXPECT_EQ(r.countdown(), 3);
    r.cancelCountdown();
    EXPECT_EQ(r.phase(), Phase::idle);
    EXPECT_TRUE(filesIn(folder).empty());
}

// The real writer, counted: how many exist, and when each began writing (created its file)
// and started its session (the first picture's capture time). Any thread.
struct WriterLog {
    // Atomic because writers may be made and destroyed on another thread while the test reads the
    // counts without the mutex. made only grows; alive falls again with each destructor, so it
    // shows what is still held.
    std::atomic<int> made{0};
    std::atomic<int> alive{0};
    // Guards both vectors below; the writers append to them and the accessors copy them under it.
    std::mutex mutex;
    std::vector<MediaTime> openedAt;
    std::vector<MediaTime> firstPictures;

    // Returns a copy made under the lock, so the caller can inspect it while writers go on
    // appending. Two calls may therefore give different lengths.
    std::vector<MediaTime> opened()
    {
        std::lock_guard lock(mutex);
        return openedAt;
    }
    std::vector<MediaTime> pictures()
    {
        std::lock_guard lock(mutex);
        return firstPictures;
    }
};

// Wraps a writer, notes the call and passes it on, so the recorder still produces a real file. It
// shares ownership of the log, which keeps the counters valid even if a writer outlives the test's
// own pointer.
class CountedWriter final : public ForwardingAssetWriter {
public:
    CountedWriter(std::unique_ptr<AssetWriter> inner, std::shared_ptr<WriterLog> log)
        : ForwardingAssetWriter(std::move(inner)), log_(std::move(log))
    {
        ++log_->made;
        ++log_->alive;
    }
    // The body runs before the base class is torn down, so alive drops just before the wrapped
    // writer goes.
    ~CountedWriter() override { --log_->alive; }
    bool startWriting() override
    {
        {
            // The time is noted before the call is passed on, so it is never later than the
            // creation of the file, and it is kept even if startWriting() then returns false. The
            // inner scope releases the lock first, so readers of the log do not wait for the file
            // to open.
            std::lock_guard lock(log_->mutex);
            log_->openedAt.push_back(hostTimeNow());
        }
        return ForwardingAssetWriter::startWriting();
    }
    void startSession(const MediaTime& sourceTime) override
    {
        {
            // Noted before the inner session starts: a test that sees an entry here knows that a
            // first picture arrived, not that it has been written.
            std::lock_guard lock(log_->mutex);
            log_->firstPictures.push_back(sourceTime);
        }
        ForwardingAssetWriter::startSession(sourceTime);
    }

private:
    std::shared_ptr<WriterLog> log_;
};

// The returned factory holds the log by value, so all writers it makes count into the same one.
// The inner writer is built first; should that throw, no CountedWriter exists and the counts stay
// as they were.
AssetWriterFactory countedWriters(std::shared_ptr<WriterLog> log)
{
    return [log](const fs::path& url, FileType type) {
        return std::make_unique<CountedWriter>(ffmpeg::makeAssetWriter(url, type), log);
    };
}

// While the countdown runs the recording is made ready (the writer with its encoders, the
// stream), with nothing on disk; at its end the file is created, the capture starts and its
// first picture is the file's first, in that order, with what was prepared.
TEST_F(RecorderStart, TheCountdownPreparesTheRecordingWhoseFirstPictureFollowsItsEnd)
{
    const auto writers = std::make_shared<WriterLog>();
    makeWriter = countedWriters(writers);
    Recorder& r = makeRecorder();
    r.setQuality(Quality::clear);
    QCoro::waitFor(r.loadSources());
    std::optional<MediaTime> countdownEnded;
    std::vector<std::string> filesAtEnd;
    // -1 cannot be a real count, so a failure printing it means the snapshot below was never
    // taken.
    int preparedAtEnd = -1;
    int writersAtEnd = -1;
    // The snapshot is taken inside the signal because a look from runUntil() could come after the
    // file had been created. The signal can fire again during the same phase, so the
    // countdownEnded test keeps the first snapshot only.
    QObject::connect(&r, &Recorder::changed, [&] {
        if (r.phase() == Phase::starting && !countdownEnded) {
            countdownEnded = hostTimeNow();
            filesAtEnd = filesIn(folder);
            preparedAtEnd = static_cast<int>(capture.preparedAt.size());
            writersAtEnd = writers->made;
        }
    });

    r.start();
    // Waiting for the phase alone is not enough: the first picture may arrive after it, and
    // front() on an empty list further down would be undefined.
    ASSERT_TRUE(runUntil([&] { return r.phase() == Phase::recording && !writers->pictures().empty(); }));
    ASSERT_TRUE(countdownEnded);
    // The message is evaluated only when the check fails, that is when the list has an entry, so
    // front() is not called on an empty list.
    EXPECT_TRUE(filesAtEnd.empty()) << "a file before the countdown's end: " << filesAtEnd.front();
    EXPECT_EQ(preparedAtEnd, 1);
    EXPECT_EQ(writersAtEnd, 1);
    EXPECT_EQ(capture.streamsMade, 1) << "the prepared stream records";
    EXPECT_EQ(writers->made, 1) << "the prepared writer writes";
    ASSERT_EQ(writers->opened().size(), 1u);
    ASSERT_EQ(capture.startedAt.size(), 1u);
    // These three checks form one chain on the host clock: countdown end, file opened, capture
    // started, first picture. Equal times pass, since two steps may fall on the same clock
    // reading.
    EXPECT_GE(writers->opened().front(), *countdownEnded);
    EXPECT_GE(capture.startedAt.front(), writers->opened().front());
    EXPECT_GE(writers->pictures().front(), capture.startedAt.front());
    ASSERT_TRUE(stopRecording());
    const auto files = filesIn(folder);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(r.latest(), folder / files.front());
    EXPECT_EQ(writers->alive, 0);
}

// A countdown cancelled at any moment, the preparation still under way or done, leaves no
// file and lets go of the writer and the stream it made.
TEST_F(RecorderStart, ACancelledCountdownLeavesNoFileAndNothingOpen)
{
    const auto writers = std::make_shared<WriterLog>();
    makeWriter = countedWriters(writers);
    // The log is shared by the three passes. At 3 the cancel comes right after the start, when the
    // preparation may still be running; at 1 it has had about two seconds.
    for (const int cancelAt : {3, 2, 1}) {
        SCOPED_TRACE("cancelled at " + std::to_string(cancelAt));
        Recorder& r = makeRecorder();
        r.setQuality(Quality::clear);
        QCoro::waitFor(r.loadSources());
        // made keeps growing over the passes, so each one measures from its own baseline, whereas
        // alive has to return to zero.
        const int madeBefore = writers->made;
        r.start();
        ASSERT_TRUE(runUntil([&] { return r.phase() == Phase::countdown && r.countdown() == cancelAt; }));
        r.cancelCountdown();
        EXPECT_EQ(r.phase(), Phase::idle);
        // cancelCountdown() shows idle at once, but a preparation already under way may finish
        // later. The counts below mean something only after it has.
        ASSERT_TRUE(settles());
        EXPECT_EQ(writers->alive, 0);
        EXPECT_EQ(capture.streamsAlive, 0);
        // Zero is allowed as well as one, because an early cancel can come before the writer was
        // made.
        EXPECT_LE(writers->made - madeBefore, 1);
        EXPECT_TRUE(writers->opened().empty());
        EXPECT_TRUE(capture.startedAt.empty());
        EXPECT_TRUE(filesIn(folder).empty());
        EXPECT_EQ(r.error(), std::nullopt);
    }
    // The recorder starts again afterwards, from a fresh preparation.
    Recorder& r = makeRecorder();
    QCoro::waitFor(r.loadSources());
    r.start();
    ASSERT_TRUE(runUntil([&] { return r.phase() == Phase::recording; }));
    ASSERT_TRUE(stopRecording());
    // Four starts share the folder, and only the last one, which was not cancelled, may leave a
    // file.
    EXPECT_EQ(filesIn(folder).size(), 1u);
}

// What changes during the countdown is what is recorded: a preparation for other settings is
// let go and the recording made anew.
TEST_F(RecorderStart, SettingsChangedDuringTheCountdownAreRecorded)
{
    const auto writers = std::make_shared<WriterLog>();
    makeWriter = countedWriters(writers);
    Recorder& r = makeRecorder();
    r.setQuality(Quality::clear);
    QCoro::waitFor(r.loadSources());
    r.start();
    // By 2 the count has run for about a second with the clear preset, so the two changes below
    // hit a recording prepared for the old settings.
    ASSERT_TRUE(runUntil([&] { return r.phase() == Phase::countdown && r.countdown() == 2; }));
    r.setQuality(Quality::editing);
    r.setFps(30);
    ASSERT_TRUE(runUntil([&] { return r.phase() == Phase::recording; }));
    // Checks alive rather than made: replacing the preparation may bring made to 2, but only the
    // writer in use may still exist.
    EXPECT_EQ(writers->alive, 1) << "the prepared writer is let go";
    EXPECT_EQ(capture.streamsAlive, 1);
    ASSERT_TRUE(capture.lastConfiguration);
    EXPECT_EQ(capture.lastConfiguration->minimumFrameInterval, MediaTime::make(1, 30));
    ASSERT_TRUE(stopRecording());
    const auto files = filesIn(folder);
    ASSERT_EQ(files.size(), 1u);
    // The clear preset would have given .mp4, so .mov shows that the file was made for the quality
    // set during the countdown.
    EXPECT_TRUE(files.front().ends_with(".mov")) << files.front();
}

// Our own window minimises itself as a display recording starts; the capture starts once it
// is off the screen, and not much later when it never goes.
TEST_F(RecorderStart, TheFirstPictureWaitsForOwnWindowsToGetOutOfTheWay)
{
    for (const bool goes : {true, false}) {
        SCOPED_TRACE(goes ? "the window goes" : "the window stays");
        // startedAt collects over both passes. Without clearing it, the second pass would find two
        // entries, and front() would be the first pass's time.
        capture.startedAt.clear();
        const auto ours = ScriptedCaptureService::window(21, "Tarvo录屏", "Tarvo录屏", 300, 200, "tarvo-capture");
        capture.content.windows.push_back(ours);
        Recorder& r = makeRecorder();
        // Without a countdown start() goes straight to starting, the phase in which the handler
        // below lets the window disappear.
        r.setCountdownEnabled(false);
        QCoro::waitFor(r.loadSources());
        std::optional<MediaTime> gone;
        QObject::connect(&r, &Recorder::changed, [&] {
            if (goes && r.phase() == Phase::starting && !gone)
                QTimer::singleShot(60ms, [&] {
                    // Removes the window from what the scripted service lists, as minimising it
                    // would. The time is taken after the removal, so a capture start at or after
                    // it came when the window was no longer listed.
                    std::erase(capture.content.windows, ours);
                    gone = hostTimeNow();
                });
        });
        r.start();
        ASSERT_TRUE(runUntil([&] { return r.phase() == Phase::recording; }));
        ASSERT_EQ(capture.startedAt.size(), 1u);
        // In the other pass the window is listed throughout. Reaching the recording phase above is
        // then the whole check: the wait has to end by itself.
        if (goes) {
            ASSERT_TRUE(gone);
            EXPECT_GE(capture.startedAt.front(), *gone);
        }
        ASSERT_TRUE(stopRecording());
        // Does nothing if the window is already gone. In the pass where it stays, this removes it
        // from the fixture's content.
        std::erase(capture.content.windows, ours);
    }
}

TEST_F(RecorderStart, IgnoresASecondStartWhileCountingOrStarting)
{
    for (const bool countdown : {true, false}) {
        SCOPED_TRACE(countdown ? "during the countdown" : "while starting");
        Recorder& r = makeRecorder();
        QCoro::waitFor(r.loadSources());
        r.setCountdownEnabled(countdown);
        // Taken after loadSources(), which makes a listing of its own, and anew in each pass
        // because the counters run on.
        const int listingsBefore = capture.contentRequests;
        const int streamsBefore = capture.streamsMade;

        r.start();
        EXPECT_EQ(r.phase(), countdown ? Phase::countdown : Phase::starting);
        r.start();
        r.start();
        ASSERT_TRUE(runUntil([&] { return r.phase() == Phase::recording; }));
        // Gives a second start that was queued instead of ignored time to show itself as another
        // stream or listing.
        runFor(300ms);
        EXPECT_EQ(capture.streamsMade - streamsBefore, 1);
        // One begin(), no second one; the countdown lists once more to prepare.
        EXPECT_EQ(capture.contentRequests - listingsBefore, countdown ? 2 : 1);
        ASSERT_TRUE(stopRecording());
    }
    EXPECT_EQ(filesIn(folder).size(), 2u);
}

TEST_F(RecorderStart, SaysWhatIsMissingWhenNoSourceIsChosen)
{
    struct Case {
        const char* name;
        bool windowMode;
        std::function<void(ScriptedCaptureService&)> arrange;
        std::string error;
    };
    const Case cases[] = {
        {"no display", false, [](ScriptedCaptureService& c) { c.content.displays.clear(); },
         "未检测到可用显示器，请点击刷新或检查录屏权限。"},
        {"no window", true, [](ScriptedCaptureService& c) { c.content.windows.clear(); },
         "当前没有可录制的窗口，请先打开目标窗口后点击刷新。"},
        // The listing's own message says more, and stays; with the permission there, it does
        // not send the user to the settings.
        {"listing fails", false, [](ScriptedCaptureService& c) { c.contentError = "无法连接到图形桌面"; },
         "无法连接到图形桌面"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the case before, which may have emptied a list or set an error, so each case
        // differs from a working set-up in one point only.
        capture.content = {};
        capture.content.displays = {ScriptedCaptureService::display(1, 320, 180)};
        capture.content.windows = {ScriptedCaptureService::window(11, "Editor", "Notes", 200, 120)};
        capture.contentError.reset();
        c.arrange(capture);
        Recorder& r = makeRecorder();
        r.setWindowMode(c.windowMode);

        // The sources are listed first because none are known.
        r.start();
        ASSERT_TRUE(settles());
        // These texts come without the 录制未能开始： prefix, because the failure happens while the
        // sources are first listed. The same listing error after a successful listing does carry
        // it; see ContentCannotBeListed below.
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(r.phase(), Phase::idle);
        EXPECT_EQ(capture.streamsMade, 0);
    }
}

TEST(CapturePixelSize, IsTheNativeSizeMadeEvenAndAtLeastTwo)
{
    struct Case {
        Rect points;
        double scale;
        PixelSize pixels;
    };
    // The expected sizes follow from scaling, rounding, dropping to an even number and raising to
    // 2. For example 1919.4 becomes 1919, then 1918, and 1080.6 becomes 1081, then 1080. A height
    // of 1 would drop to 0 and is raised to 2. With a scale of 1.5, 1280 × 720 becomes 1920 × 1080
    // with nothing to round.
    const Case cases[] = {
        {{0, 0, 1512, 982}, 2.0, {3024, 1964}},
        {{0, 0, 801.5, 600.25}, 1.0, {802, 600}},  // halves round away from zero
        {{0, 0, 3, 1}, 1.0, {2, 2}},               // never below 2
        {{0, 0, 201, 101}, 1.0, {200, 100}},       // an odd size loses one pixel
        {{0, 0, 2.5, 3.5}, 1.0, {2, 4}},
        {{0, 0, 1919.4, 1080.6}, 1.0, {1918, 1080}},
        {{0, 0, 0, 0}, 1.0, {2, 2}},
        {{0, 0, 1280, 720}, 1.5, {1920, 1080}},
    };
    for (const auto& c : cases) {
        const PixelSize got = capturePixelSize(c.points, c.scale);
        EXPECT_EQ(got.width, c.pixels.width) << c.points.width << " × " << c.scale;
        EXPECT_EQ(got.height, c.pixels.height) << c.points.height << " × " << c.scale;
    }
}

TEST_F(RecorderStart, RecordsAtTheNativePixelSizeOfTheSource)
{
    struct Case {
        bool windowMode;
        double width;
        double height;
        PixelSize pixels;
        const char* actualSize;
    };
    const Case cases[] = {
        {false, 320, 180, {320, 180}, "320 × 180"},
        {true, 201, 101, {200, 100}, "200 × 100"},
        {true, 801.5, 600.25, {802, 600}, "802 × 600"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.actualSize);
        // The cast would turn 801.5 into 801, but the fractional size belongs to a window case,
        // where the display is not what gets recorded.
        capture.content.displays = {ScriptedCaptureService::display(1, static_cast<int>(c.width), static_cast<int>(c.height))};
        capture.content.windows = {ScriptedCaptureService::window(11, "Editor", "Notes", c.width, c.height)};
        Recorder& r = makeRecorder();
        r.setQuality(Quality::compatible);
        r.setSystemSound(false);
        r.setWindowMode(c.windowMode);
        ASSERT_TRUE(startRecording());
        EXPECT_EQ(capture.lastConfiguration->width, c.pixels.width);
        EXPECT_EQ(capture.lastConfiguration->height, c.pixels.height);
        EXPECT_EQ(r.actualSize(), c.actualSize);
        // Lets some pictures reach the file, since its size is read back below.
        runFor(300ms);
        ASSERT_TRUE(stopRecording());
        // Still the size of the last recording once it is over.
        EXPECT_EQ(r.actualSize(), c.actualSize);
        ASSERT_TRUE(r.latest());
        // The size is checked in the file itself too, so a capture set up correctly but encoded at
        // another size would still fail.
        const MovieFacts movie = readMovie(*r.latest());
        EXPECT_EQ(movie.width, c.pixels.width);
        EXPECT_EQ(movie.height, c.pixels.height);
    }
}

TEST_F(RecorderStart, ConfiguresTheCaptureFromTheSettings)
{
    const RunningApplication ours{"Tarvo录屏", "tarvo-capture", 10};
    const RunningApplication editor{"Editor", "org.example.editor", 11};
    // Both applications are listed, so the display case with an identity shows that ours is
    // excluded and the editor is not.
    capture.content.applications = {std::make_shared<RunningApplication>(editor),
                                    std::make_shared<RunningApplication>(ours)};
    struct Case {
        int fps;
        bool sound;
        bool cursor;
        bool windowMode;
        std::optional<std::string> ownIdentifier;
    };
    const Case cases[] = {
        {30, false, false, false, "tarvo-capture"},
        {60, true, true, false, std::nullopt},  // no identity of our own: nothing to exclude
        {60, true, true, true, "tarvo-capture"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.fps << " fps, sound " << c.sound << ", window " << c.windowMode);
        ownBundleIdentifier = c.ownIdentifier;
        Recorder& r = makeRecorder();
        r.setFps(c.fps);
        r.setSystemSound(c.sound);
        r.setCursor(c.cursor);
        r.setWindowMode(c.windowMode);
        r.setQuality(Quality::compatible);
        ASSERT_TRUE(startRecording());

        ASSERT_TRUE(capture.lastConfiguration);
        const StreamConfiguration& s = *capture.lastConfiguration;
        EXPECT_EQ(s.captureResolution, StreamConfiguration::CaptureResolution::best);
        // The interval is the inverse of the rate: 30 fps gives 1/30 of a second between pictures.
        EXPECT_EQ(s.minimumFrameInterval, MediaTime::make(1, c.fps));
        EXPECT_EQ(s.queueDepth, 6);
        EXPECT_EQ(s.pixelFormat, 0x42475241u);
        EXPECT_EQ(s.showsCursor, c.cursor);
        EXPECT_EQ(s.capturesAudio, c.sound);
        // Expected in all three cases, the silent one included: the sound setting switches
        // capturesAudio and the outputs, not this flag or the audio format below.
        EXPECT_TRUE(s.excludesCurrentProcessAudio);
        EXPECT_EQ(s.sampleRate, 48000);
        EXPECT_EQ(s.channelCount, 2);
        EXPECT_EQ(s.colorSpaceName, StreamConfiguration::ColorSpace::itu709);
        EXPECT_FALSE(s.scalesToFit);
        EXPECT_TRUE(s.preservesAspectRatio);
        EXPECT_TRUE(s.ignoreShadowsSingleWindow);

        // Fresh content, desktop windows left out, only windows on screen.
        EXPECT_TRUE(capture.lastExcludingDesktopWindows);
        EXPECT_TRUE(capture.lastOnScreenWindowsOnly);
        // The cast picks the StreamDelegate part of the recorder, so the addresses compared are of
        // the same base. It shows that the stream reports to this recorder directly.
        EXPECT_EQ(capture.lastDelegate, static_cast<StreamDelegate*>(&r));
        // With sound: the writer's, and the level meter's beside it.
        const std::vector<StreamOutputType> outputs = c.sound
            ? std::vector{StreamOutputType::screen, StreamOutputType::audio, StreamOutputType::audio}
            : std::vector{StreamOutputType::screen};
        // The vectors are compared in order, so the picture output has to be added before the two
        // for sound.
        EXPECT_EQ(capture.lastOutputTypes, outputs);

        const ContentFilter& filter = *capture.lastFilter;
        // A filter describes either a window or a display. The window case has an own identifier
        // as well, yet only the display branch looks at excluded applications.
        if (c.windowMode) {
            ASSERT_TRUE(filter.window());
            EXPECT_EQ(filter.window()->windowID, 11u);
            EXPECT_FALSE(filter.displayRecord());
        } else {
            ASSERT_TRUE(filter.displayRecord());
            EXPECT_EQ(filter.displayRecord()->displayID, 1u);
            std::vector<std::string> excluded;
            for (const auto& app : filter.excludedApplications())
                excluded.push_back(app->bundleIdentifier);
            // Exact equality rather than a search: an extra application in the list would go
            // missing from the recording. Without an own identifier the list must be empty.
            EXPECT_EQ(excluded, c.ownIdentifier ? std::vector<std::string>{"tarvo-capture"} : std::vector<std::string>{});
            EXPECT_TRUE(filter.exceptedWindows().empty());
        }
        ASSERT_TRUE(stopRecording());
    }
}

TEST_F(RecorderStart, NamesTheFileAfterTheStartAndThePreset)
{
    struct Case {
        Quality quality;
        const char* extension;
    };
    const Case cases[] = {{Quality::clear, "mp4"}, {Quality::compatible, "mp4"}, {Quality::editing, "mov"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extension);
        // Clears the file of the pass before, so that exactly one is found. The folder goes too,
        // and must exist again before the new file can be written.
        fs::remove_all(folder);
        Recorder& r = makeRecorder();
        r.setQuality(c.quality);
        r.setSystemSound(false);
        // The name holds whole seconds only. A start at 12:00:05.700 is named 12-00-05, which is
        // earlier than the moment the test began; taking off 999 ms gives 12:00:04.701, and the
        // comparison below holds.
        const QDateTime before = QDateTime::currentDateTime().addMSecs(-999);
        ASSERT_TRUE(startRecording());
        const QDateTime after = QDateTime::currentDateTime();

        const auto files = filesIn(folder);
        ASSERT_EQ(files.size(), 1u);
        // Group 1 captures only the time, which is parsed below. The anchors at both ends make any
        // extra text in the name a failure, and the four digits after the time must be upper-case
        // hexadecimal.
        const QRegularExpression pattern(QStringLiteral("^Tarvo录屏_(\\d{4}-\\d\\d-\\d\\d_\\d\\d-\\d\\d-\\d\\d)_[0-9A-F]{4}\\.") +
                                         QString::fromLatin1(c.extension) + "$");
        const auto match = pattern.match(QString::fromStdString(files.front()));
        ASSERT_TRUE(match.hasMatch()) << files.front();
        const QDateTime named = QDateTime::fromString(match.captured(1), "yyyy-MM-dd_HH-mm-ss");
        EXPECT_GE(named, before);
        EXPECT_LE(named, after);
        ASSERT_TRUE(stopRecording());
        EXPECT_EQ(r.latest(), folder / files.front());
    }
}

TEST_F(RecorderStart, HoldsThePowerAssertionOnlyWhileRecording)
{
    for (const bool grants : {true, false}) {
        SCOPED_TRACE(grants ? "granted" : "refused");
        power.grants = grants;
        power.requestedNames.clear();
        Recorder& r = makeRecorder();
        ASSERT_TRUE(startRecording());
        // The request has to be made in both passes; whether it is granted shows only in held().
        EXPECT_EQ(power.requestedNames, std::vector<std::string>{"Tarvo录屏正在录制"});
        EXPECT_EQ(power.held(), grants ? 1 : 0);
        // A refused assertion is not the user's concern: the recording simply runs.
        EXPECT_EQ(r.notice(), "正在录制 · 可在系统托盘或按 Ctrl+Shift+S 停止");
        EXPECT_EQ(r.error(), std::nullopt);
        ASSERT_TRUE(stopRecording());
        EXPECT_EQ(power.held(), 0);
    }
}

TEST_F(RecorderStart, AQuitWhileStartingAbandonsTheRecordingSilently)
{
    Recorder& r = makeRecorder();
    QCoro::waitFor(r.loadSources());
    r.setCountdownEnabled(false);
    PhaseLog log(r);
    int confirmed = 0;

    r.start();
    ASSERT_EQ(r.phase(), Phase::starting);
    // Confirmation cannot come inside this call, as the start is still in progress. The callback
    // checks the state at the very moment the application would be allowed to quit, which checks
    // after settles() could not do.
    r.requestStopForTermination([&] {
        ++confirmed;
        // Confirmed only once the session is over and nothing is left behind.
        EXPECT_EQ(r.phase(), Phase::idle);
        EXPECT_FALSE(capture.streamRunning());
        EXPECT_TRUE(filesIn(folder).empty());
    });
    EXPECT_EQ(confirmed, 0);
    ASSERT_TRUE(settles());

    EXPECT_EQ(confirmed, 1);
    EXPECT_FALSE(log.passedThrough(Phase::recording));
    // One stream made and one stop call: the capture is set up and then stopped, while the log
    // above shows that recording was never announced.
    EXPECT_EQ(capture.streamsMade, 1);
    EXPECT_EQ(capture.stopCalls, 1);
    EXPECT_EQ(r.error(), std::nullopt);
    EXPECT_EQ(r.notice(), "原生像素录制，让文字和细节保持清楚。");
    // The power assertion was not even requested, since the session never reached the recording
    // phase.
    EXPECT_EQ(power.requestedNames.size(), 0u);
    EXPECT_TRUE(filesIn(folder).empty());
}

// A start that fails in one of the ways a user can meet: idle again, the message, and nothing
// left behind.
struct StartFailure {
    // Also becomes the end of the generated test's name, so it must be unique in the table and
    // consist of letters, digits or underscores.
    const char* name;
    // Before the recorder exists; false when this machine cannot set the case up.
    std::function<bool(SessionTest&)> before;
    // After the sources were listed.
    std::function<void(SessionTest&)> afterListing;
    bool windowMode;
    std::string error;  // the whole text, or its beginning when `beginningOnly`
    bool beginningOnly = false;
    // Found before the countdown (the folder): the start never reaches `starting`.
    bool beforeStarting = false;
};

// GoogleTest finds this overload by its argument's type and prints the case's name instead of the
// raw bytes of the struct.
void PrintTo(const StartFailure& failure, std::ostream* os)
{
    *os << failure.name;
}

// The using declarations make these members public here, because the lambdas in kStartFailures and
// the helpers below are not members and could not reach protected ones.
class RecorderStartFailure : public SessionTest, public ::testing::WithParamInterface<StartFailure> {
public:
    using SessionTest::capture;
    using SessionTest::folder;
    using SessionTest::makeWriter;
    using SessionTest::measureSpace;
    using SessionTest::mountTmpfs;
    using SessionTest::preferences;
    using SessionTest::recorder;
    using SessionTest::root;
};

TEST_P(RecorderStartFailure, EndsIdleWithItsMessageAndNoFile)
{
    const StartFailure& c = GetParam();
    // An empty function means there is nothing to prepare. A false result skips the case instead
    // of failing it, as mounting is not possible everywhere.
    if (c.before && !c.before(*this))
        GTEST_SKIP() << "cannot be set up here (mounting needs root)";
    // Read after before(), which may have stored a folder of its own, and ahead of the start, so
    // the comparison at the end shows whether the start rewrote the preference.
    const std::string storedFolder = preferences.values["recordingFolder"];
    Recorder& r = makeRecorder();
    QCoro::waitFor(r.loadSources());
    // Runs once the recorder knows its sources, so a case can take away or break something the
    // recorder still counts on.
    if (c.afterListing)
        c.afterListing(*this);
    r.setWindowMode(c.windowMode);
    r.setCountdownEnabled(false);
    PhaseLog log(r);

    r.start();
    ASSERT_TRUE(settles());

    ASSERT_TRUE(r.error());
    if (c.beginningOnly) {
        EXPECT_TRUE(r.error()->starts_with(c.error)) << *r.error();
        // A text equal to the prefix would pass starts_with(); the longer size demands that some
        // cause follows it.
        EXPECT_GT(r.error()->size(), c.error.size()) << "the cause is missing";
    } else {
        EXPECT_EQ(*r.error(), c.error);
    }
    EXPECT_EQ(log.passedThrough(Phase::starting), !c.beforeStarting);
    EXPECT_FALSE(log.passedThrough(Phase::recording));
    // Nothing else changed, and nothing is left: no partial file, no probe, no capture.
    EXPECT_TRUE(filesIn(r.folder()).empty()) << filesIn(r.folder()).front();
    // From here on each value must be what a recorder that has never recorded shows; a failed
    // start may change the error only.
    EXPECT_EQ(r.notice(), "原生像素录制，让文字和细节保持清楚。");
    EXPECT_EQ(r.actualSize(), "原生分辨率");
    EXPECT_EQ(r.latest(), std::nullopt);
    EXPECT_EQ(r.liveFileSizeText(), "");
    EXPECT_EQ(preferences.values["recordingFolder"], storedFolder);
    EXPECT_FALSE(capture.streamRunning());
    EXPECT_EQ(power.requestedNames.size(), 0u);
}

// Returns true so that a before() lambda can store its folder and report success in one statement.
// It has to run ahead of makeRecorder(), as before() does.
bool storeFolder(SessionTest& t, const fs::path& path)
{
    static_cast<RecorderStartFailure&>(t).preferences.values["recordingFolder"] = path.string();
    return true;
}
// StartFailure is declared ahead of the fixture, so its functions take the base class. The
// unchecked cast holds because EndsIdleWithItsMessageAndNoFile passes itself, a
// RecorderStartFailure; from another fixture it would be undefined behaviour.
RecorderStartFailure& fixture(SessionTest& t) { return static_cast<RecorderStartFailure&>(t); }

// Rows follow the field order of StartFailure: name, before, afterListing, windowMode, error,
// beginningOnly, beforeStarting. The last two default to false, so a row that sets only
// beforeStarting has to spell out both.
const StartFailure kStartFailures[] = {
    {"FolderCannotBeCreated",
     [](SessionTest& t) {
         // A directory cannot be created below a plain file, whatever rights the user has. The
         // temporary stream closes the file at the end of the statement.
         std::ofstream(fixture(t).root / "plain-file") << "not a folder";
         return storeFolder(t, fixture(t).root / "plain-file" / "Recordings");
     },
     nullptr, false, "录制未能开始：", true, true},
    {"FolderIsReadOnly",
     [](SessionTest& t) { return fixture(t).mountTmpfs(fixture(t).folder, "size=1m", true); }, nullptr, false,
     "录制未能开始：保存目录无法写入，请更换保存文件夹或检查文件夹权限。", false, true},
    {"JustUnder500MegabytesFree",
     [](SessionTest& t) {
         // One byte below 500 × 1024 × 1024 = 524,288,000. The limit counts in powers of 1024
         // while the message shows decimal megabytes, hence 524.3 MB left and still less than 500
         // MB. In the same way the 64m mount below has 67,108,864 bytes and reads 67.1 MB.
         fixture(t).measureSpace = [](const fs::path&) { return std::optional<int64_t>(524'287'999); };
         return true;
     },
     nullptr, false, "录制未能开始：保存位置可用磁盘空间不足 500 MB（当前剩余 524.3 MB），请清理空间或更换保存目录。", false,
     true},
    {"NearlyFullFilesystem",
     [](SessionTest& t) { return fixture(t).mountTmpfs(fixture(t).folder, "size=64m"); }, nullptr, false,
     "录制未能开始：保存位置可用磁盘空间不足 500 MB（当前剩余 67.1 MB），请清理空间或更换保存目录。", false, true},
    {"ContentCannotBeListed", nullptr,
     [](SessionTest& t) { fixture(t).capture.contentError = "无法连接到图形桌面"; }, false,
     "录制未能开始：无法连接到图形桌面"},
    {"WindowClosed", nullptr, [](SessionTest& t) { fixture(t).capture.content.windows.clear(); }, true,
     "录制未能开始：所选窗口已关闭，请刷新后重新选择。"},
    {"DisplayGone", nullptr,
     [](SessionTest& t) { fixture(t).capture.content.displays = {ScriptedCaptureService::display(2, 320, 180)}; },
     false, "录制未能开始：所选显示器已断开，请刷新后重新选择。"},
    {"WriterCannotBeCreated",
     [](SessionTest& t) {
         // Leaves a partial file behind, as a failing writer may.
         fixture(t).makeWriter = [](const fs::path& url, FileType) -> std::unique_ptr<AssetWriter> {
             // The file is on disk before the exception leaves, and no writer object exists to
             // remove it. The check for an empty folder then requires the recorder to clean up by
             // itself.
             std::ofstream(url) << "partial";
             throw PlatformError("创建录屏文件失败：设备上没有空间");
         };
         return true;
     },
     nullptr, false, "录制未能开始：创建录屏文件失败：设备上没有空间"},
    {"EncoderRefusesTheSize", nullptr,
     [](SessionTest& t) {
         // Keeps the ID 11, so the chosen window is still found and the failure comes from its
         // size, not from a closed window.
         fixture(t).capture.content.windows = {ScriptedCaptureService::window(11, "Editor", "Notes", 3, 1)};
     },
     true, "录制未能开始：当前设备不支持这组编码参数，请切换画质或降低帧率。"},
    {"NoFramesPerSecond", nullptr, [](SessionTest& t) { fixture(t).recorder->setFps(0); }, false,
     "录制未能开始：当前设备不支持这组编码参数，请切换画质或降低帧率。"},
    {"OutputCannotBeAdded", nullptr, [](SessionTest& t) { fixture(t).capture.addOutputError = "无法接收画面"; },
     false, "录制未能开始：无法接收画面"},
    {"CaptureDoesNotStart", nullptr, [](SessionTest& t) { fixture(t).capture.startError = "录屏服务拒绝开始"; },
     false, "录制未能开始：录屏服务拒绝开始"},
    // The capture fails by itself before its start is even confirmed: what would run is broken.
    {"CaptureFailsWhileStarting", nullptr,
     [](SessionTest& t) { fixture(t).capture.failRightAfterStart = "窗口已被关闭"; }, true,
     "录制未能开始：窗口已被关闭"},
};

// Makes one test per row, ending in the row's name, so a single failure can be run alone with a
// filter such as *WindowClosed.
INSTANTIATE_TEST_SUITE_P(Each, RecorderStartFailure, ::testing::ValuesIn(kStartFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// Where the desktop's own dialog picks the source, it is asked before the countdown, with what
// the user set, and the start shows as under way meanwhile; a declined dialog ends the start
// without a countdown, a stream or a file, and so does a stop while the dialog is open.
TEST_F(RecorderStart, TheDesktopsDialogAnswersBeforeTheCountdown)
{
    capture.asksInDialog = true;
    // The delay keeps the dialog open after start() returns, so the phase and choosingSource() can
    // be looked at while it waits for an answer.
    capture.answerDelay = 100ms;
    Recorder& r = makeRecorder();
    QCoro::waitFor(r.loadSources());
    r.setWindowMode(true);
    r.setCursor(false);
    r.setFps(30);
    PhaseLog log(r);

    r.start();
    // Exactly one request, made inside start(); the listing above did not open the dialog.
    ASSERT_EQ(capture.dialogRequests.size(), 1u);
    EXPECT_EQ(r.phase(), Phase::starting) << "idle or counting down while the dialog is open";
    EXPECT_TRUE(r.choosingSource());
    EXPECT_TRUE(capture.dialogRequests[0].window);
    EXPECT_FALSE(capture.dialogRequests[0].showsCursor);
    EXPECT_EQ(capture.dialogRequests[0].maxFps, 30);
    ASSERT_TRUE(runUntil([&] { return r.phase() == Phase::recording; }));
    EXPECT_TRUE(log.passedThrough(Phase::countdown));
    EXPECT_FALSE(r.choosingSource());
    ASSERT_TRUE(stopRecording());

    capture.dialogError = "已取消：没有在系统对话框中选择要录制的屏幕或窗口。";
    capture.errorCause = FailureCause::declined;
    // A new log, since the first one has already passed through the countdown.
    PhaseLog declined(r);
    r.start();
    // Waits for the task to end rather than for idle, as it is the end of the whole attempt that
    // the checks below describe.
    ASSERT_TRUE(runUntil([&] { return !r.hasStartTask(); }));
    EXPECT_EQ(r.phase(), Phase::idle);
    EXPECT_EQ(r.error(), capture.dialogError);
    EXPECT_FALSE(r.permissionMissing()) << "a declined dialog is no permission to change in the settings";
    EXPECT_FALSE(declined.passedThrough(Phase::countdown));
    EXPECT_FALSE(r.choosingSource());
    EXPECT_EQ(capture.streamsMade, 1);

    // A stop (a verb, a quit) while the dialog is open withdraws the start at once; what the
    // dialog answers later is let go of.
    capture.dialogError.reset();
    PhaseLog withdrawn(r);
    const int releasedAtStart = capture.confirmedSourcesReleased;
    r.start();
    ASSERT_EQ(r.phase(), Phase::starting);
    bool confirmed = false;
    r.requestStopForTermination([&] { confirmed = true; });
    // Confirmed inside the call, unlike a quit during a start without the dialog: no capture is
    // running yet that would have to be stopped first.
    EXPECT_TRUE(confirmed);
    EXPECT_EQ(r.phase(), Phase::idle);
    // The recorder is idle already, so no phase tells when the late answer arrives; only the count
    // of released sources does.
    ASSERT_TRUE(runUntil([&] { return capture.confirmedSourcesReleased == releasedAtStart + 2; }))
        << "the source the dialog chose after the stop is kept";
    ASSERT_TRUE(settles());
    EXPECT_FALSE(withdrawn.passedThrough(Phase::countdown));
    EXPECT_EQ(capture.streamsMade, 1);
    // Taken again after everything has settled, because the withdrawn start has moved the count.
    const int releasedBefore = capture.confirmedSourcesReleased;
    EXPECT_EQ(filesIn(r.folder()).size(), 1u) << "only the first recording's file";

    r.chooseSourceAgain();
    EXPECT_EQ(capture.sourceChoicesForgotten, 1);

    // Confirmed, then the countdown cancelled: the desktop's session for it is let go at once.
    capture.dialogError.reset();
    r.start();
    ASSERT_TRUE(runUntil([&] { return r.phase() == Phase::countdown; }));
    // While the countdown runs the confirmed source is still needed, so the count must not move
    // before the cancel, and then by exactly one.
    EXPECT_EQ(capture.confirmedSourcesReleased, releasedBefore);
    r.cancelCountdown();
    EXPECT_EQ(capture.confirmedSourcesReleased, releasedBefore + 1);
    ASSERT_TRUE(settles());
    EXPECT_EQ(capture.streamsAlive, 0) << "the stream prepared for it is let go";
    // The one entry belongs to the first recording; none of the three later starts reached the
    // capture.
    EXPECT_EQ(capture.startedAt.size(), 1u);
}

// Sound asked for with no sound server is said before the countdown, as a folder that cannot
// take the file is: no countdown, no dialog, no stream, no file. Without sound nothing is checked.
TEST_F(RecorderStart, WhatCannotWorkIsSaidBeforeTheCountdown)
{
    int soundChecks = 0;
    // Counts before it throws, so a failing check is counted as well. The lambda refers to the
    // local counter, which the loop reads.
    checkSystemSound = [&] {
        ++soundChecks;
        throw PlatformError("无法连接系统声音服务（Connection refused）", FailureCause::noSoundServer);
    };
    // With the dialog switched on, an empty dialogRequests shows that the checks come before it,
    // not merely that no dialog exists.
    capture.asksInDialog = true;
    const fs::path underAFile = root / "file";
    std::ofstream(underAFile) << "x";
    struct Case {
        const char* name;
        bool sound;
        std::optional<fs::path> folder;
        std::string error;  // how it begins
    };
    const Case cases[] = {
        {"no sound server", true, std::nullopt, "录制未能开始：无法连接系统声音服务（Connection refused）"},
        {"folder under a file", false, underAFile / "movies", "录制未能开始：无法创建保存文件夹 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stored ahead of makeRecorder(), so the recorder starts out with the unusable folder. The
        // first case leaves the preference alone.
        if (c.folder)
            preferences.values[Recorder::kFolderPreferenceKey] = c.folder->string();
        Recorder& r = makeRecorder();
        QCoro::waitFor(r.loadSources());
        r.setSystemSound(c.sound);
        PhaseLog log(r);
        const int checksBefore = soundChecks;
        r.start();
        ASSERT_TRUE(runUntil([&] { return !r.hasStartTask(); }));
        ASSERT_TRUE(r.error());
        // Only the beginning is compared, as the folder message goes on with text that depends on
        // the path.
        EXPECT_TRUE(r.error()->starts_with(c.error)) << *r.error();
        EXPECT_FALSE(r.permissionMissing());
        EXPECT_FALSE(log.passedThrough(Phase::countdown));
        EXPECT_TRUE(capture.dialogRequests.empty());
        EXPECT_EQ(capture.streamsMade, 0);
        // The folder case runs with sound off and must not touch the sound check at all, although
        // the hook would throw if called.
        EXPECT_EQ(soundChecks - checksBefore, c.sound ? 1 : 0);
    }
    EXPECT_TRUE(filesIn(folder).empty());
}

}  // namespace
}  // namespace tarvo::test
