// Stopping and saving: the file up to the stop, the notices and messages, and quitting.
#include "support/MovieFile.h"
#include "session/RecorderTexts.h"
#include "session/SessionFixture.h"
#include "session/TroubledWriter.h"

#include "platform/Error.h"
#include "storage/FormatBytes.h"
#include "support/FakeAssetWriter.h"
#include "support/Samples.h"
#include "platform/ffmpeg/FFmpegServices.h"

#include <QCoroTask>

#include <fstream>

namespace tarvo::test {
namespace {

class RecorderStop : public SessionTest {
protected:
    // The notice counts as dropped every frame taken or skipped before the stop that the
    // saved file lacks.
    void expectDropsAsLacking(const Recorder& r)
    {
        int64_t taken = 0;
        for (const auto& frame : capture.deliveredFrames())
            taken += frame.presentationTime < stopRequestedAt ? 1 : 0;
        const int64_t inFile = readMovie(*r.latest()).videoFrames;
        const int64_t lacking = taken + capture.framesSkipped() - inFile;
        // Skips in the last frame time before the stop may not be reported any more.
        constexpr int64_t kTail = 2;
        EXPECT_GE(droppedIn(r.notice()), lacking - kTail) << r.notice() << " while the file lacks " << lacking;
        EXPECT_LE(droppedIn(r.notice()), lacking + kTail) << r.notice() << " while the file lacks " << lacking;
    }
};

// The drop part of a saved notice, as the user must read it.
std::string dropPart(const Recorder& r, int64_t dropped)
{
    if (dropped == 0)
        return "";
    const std::string advice = r.fps() > 30                          ? "，可改用 30 FPS"
                               : r.quality() != Quality::compatible ? "，可改用兼容画质"
                                                                    : "";
    return "（" + std::to_string(dropped) + " 帧丢弃" + advice + "）";
}

// The notice of a saved file. A busy machine may drop a frame or two of any recording, so
// unless a test provokes drops itself, the part it expects is the one the run reported; what
// the file lacks shows whether that count is true.
std::string expectedNotice(const Recorder& r, const fs::path& file, std::optional<std::string> drops = std::nullopt)
{
    return "已保存：" + file.filename().string() + " · " + r.clockText() + " · " +
           formatBytes(static_cast<int64_t>(fs::file_size(file))) + drops.value_or(dropPart(r, droppedIn(r.notice())));
}

TEST_F(RecorderStop, SavesTheFileUpToTheMomentOfTheStop)
{
    struct Case {
        Quality quality;
        bool sound;
    };
    const Case cases[] = {{Quality::clear, true}, {Quality::compatible, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sound ? "with sound" : "without sound");
        fs::remove_all(folder);
        Recorder& r = makeRecorder();
        r.setQuality(c.quality);
        r.setSystemSound(c.sound);
        r.setFps(30);
        ASSERT_TRUE(startRecording());
        runFor(1500ms);
        ASSERT_TRUE(stopRecording());

        ASSERT_TRUE(r.latest());
        const fs::path file = *r.latest();
        EXPECT_EQ(filesIn(folder), std::vector<std::string>{file.filename().string()});
        EXPECT_EQ(r.clockText(), "00:00:01");
        EXPECT_EQ(r.notice(), expectedNotice(r, file));
        expectDropsAsLacking(r);
        EXPECT_EQ(r.error(), std::nullopt);
        EXPECT_EQ(r.liveFileSizeText(), "");
        EXPECT_EQ(power.held(), 0);
        EXPECT_FALSE(capture.streamRunning());

        // The movie lasts from the first frame to the moment of the stop.
        const auto frames = capture.deliveredFrames();
        ASSERT_FALSE(frames.empty());
        const MediaTime first = frames.front().presentationTime;
        const MovieFacts movie = readMovie(file);
        constexpr double kFrame = 1.0 / 30;
        EXPECT_GE(movie.durationSeconds, (stopRequestedAt - first).seconds() - kFrame);
        EXPECT_LE(movie.durationSeconds, (stopReturnedAt - first).seconds() + kFrame);
        EXPECT_EQ(movie.width, 320);
        EXPECT_EQ(movie.height, 180);
        EXPECT_EQ(movie.videoTracks, 1u);
        EXPECT_EQ(movie.audioTracks, c.sound ? 1u : 0u);
        if (c.sound) {
            EXPECT_GT(movie.audioFrames, static_cast<int64_t>(48000 * (movie.durationSeconds - 0.2)));
        }

        // Its last picture is the last frame captured before the stop, held until the end.
        ASSERT_TRUE(movie.lastPicture);
        const auto seen = lowerHalfColour(*movie.lastPicture);
        bool matches = false;
        for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
            if (it->presentationTime > stopReturnedAt)
                continue;
            matches = matches || closeColours(seen, ScriptedCaptureService::colourOfFrame(it->index));
            if (it->presentationTime <= stopRequestedAt)
                break;  // the last frame before the stop was asked for: no older one can be last
        }
        EXPECT_TRUE(matches) << "last picture " << seen.blue << "," << seen.green << "," << seen.red;

        // The clock names the length of the file, not the moment of the last tick.
        EXPECT_NEAR(r.elapsed(), movie.durationSeconds, 0.1);
        // A tick already on its way changes nothing.
        const double elapsed = r.elapsed();
        runFor(600ms);
        EXPECT_EQ(r.elapsed(), elapsed);
    }
}

TEST_F(RecorderStop, CountsDroppedFramesInTheNotice)
{
    // Three frames meet a full encoder queue.
    makeWriter = troubledWriterFactory(ffmpeg::makeAssetWriter, VideoTrouble{.busyFrom = 10, .busyCount = 3});
    Recorder& r = makeRecorder();
    r.setQuality(Quality::compatible);
    r.setSystemSound(false);
    r.setFps(30);
    ASSERT_TRUE(startRecording());
    runFor(1200ms);
    ASSERT_TRUE(stopRecording());
    ASSERT_TRUE(r.latest());
    EXPECT_EQ(r.notice(), expectedNotice(r, *r.latest(), dropPart(r, 3)));
}

TEST_F(RecorderStop, CountsEveryFrameTheFileLacks)
{
    // A writer that needs 100 ms per picture behind a 30 fps source: its queue holds every
    // capture buffer, so the capture skips grabs, and the file lacks those frames too.
    makeWriter = troubledWriterFactory(ffmpeg::makeAssetWriter, VideoTrouble{.appendDelay = 100ms});
    Recorder& r = makeRecorder();
    r.setQuality(Quality::compatible);
    r.setSystemSound(false);
    r.setFps(30);
    ASSERT_TRUE(startRecording());
    runFor(2000ms);
    ASSERT_TRUE(stopRecording());
    ASSERT_TRUE(r.latest());

    ASSERT_GT(capture.framesSkipped(), 10) << "the slow writer kept the capture's buffers";
    expectDropsAsLacking(r);
}

TEST(SavedNotice, JoinsNameClockSizeAndDrops)
{
    struct Case {
        std::optional<int64_t> size;
        int64_t dropped;
        const char* notice;
        std::optional<double> soundMissingAfter = std::nullopt;
        texts::RecordedAs recorded = {60, Quality::clear};
    };
    const Case cases[] = {
        {15'700'000, 3, "已保存：Tarvo录屏_2024-05-01_14-03-27_3F9A.mp4 · 00:01:05 · 15.7 MB（3 帧丢弃，可改用 30 FPS）"},
        {15'700'000, 0, "已保存：Tarvo录屏_2024-05-01_14-03-27_3F9A.mp4 · 00:01:05 · 15.7 MB"},
        {0, 1, "已保存：Tarvo录屏_2024-05-01_14-03-27_3F9A.mp4 · 00:01:05（1 帧丢弃，可改用 30 FPS）"},
        {std::nullopt, 0, "已保存：Tarvo录屏_2024-05-01_14-03-27_3F9A.mp4 · 00:01:05"},
        {15'700'000, 3,
         "已保存：Tarvo录屏_2024-05-01_14-03-27_3F9A.mp4 · 00:01:05 · 15.7 MB（3 帧丢弃，可改用 30 FPS）（系统声音在 00:00:42 后中断）",
         42.9},
        {std::nullopt, 0, "已保存：Tarvo录屏_2024-05-01_14-03-27_3F9A.mp4 · 00:01:05（系统声音在 00:00:00 后中断）", 0.0},
        // Already at 30 FPS: the lighter preset is the advice, and at 兼容 there is none left.
        {0, 2, "已保存：Tarvo录屏_2024-05-01_14-03-27_3F9A.mp4 · 00:01:05（2 帧丢弃，可改用兼容画质）", std::nullopt,
         {30, Quality::clear}},
        {0, 2, "已保存：Tarvo录屏_2024-05-01_14-03-27_3F9A.mov · 00:01:05（2 帧丢弃，可改用兼容画质）", std::nullopt,
         {30, Quality::editing}},
        {0, 2, "已保存：Tarvo录屏_2024-05-01_14-03-27_3F9A.mp4 · 00:01:05（2 帧丢弃）", std::nullopt,
         {30, Quality::compatible}},
        {0, 2, "已保存：Tarvo录屏_2024-05-01_14-03-27_3F9A.mp4 · 00:01:05（2 帧丢弃，可改用 30 FPS）", std::nullopt,
         {60, Quality::compatible}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(texts::savedNotice(c.recorded.quality == Quality::editing ? "Tarvo录屏_2024-05-01_14-03-27_3F9A.mov"
                                                                            : "Tarvo录屏_2024-05-01_14-03-27_3F9A.mp4",
                                     texts::clockText(65), c.size, c.dropped, c.recorded, c.soundMissingAfter),
                  c.notice);
}

TEST_F(RecorderStop, IsIgnoredUnlessRecording)
{
    Recorder& r = makeRecorder();
    int changes = 0;
    QObject::connect(&r, &Recorder::changed, [&] { ++changes; });
    const auto stopChangesNothing = [&](const char* phase) {
        const int before = changes;
        const int stopsBefore = capture.stopCalls;
        QCoro::waitFor(r.stop());
        QCoro::waitFor(r.stop("磁盘已满"));
        EXPECT_EQ(changes, before) << phase;
        EXPECT_EQ(capture.stopCalls, stopsBefore) << phase;
        EXPECT_EQ(r.error(), std::nullopt) << phase;
    };

    stopChangesNothing("idle");

    QCoro::waitFor(r.loadSources());
    r.start();
    ASSERT_EQ(r.phase(), Phase::countdown);
    // The waits above let the countdown run; assert on a fresh count while counting.
    {
        const int before = changes;
        r.stop();
        EXPECT_EQ(changes, before) << "countdown";
    }
    r.cancelCountdown();
    // What the countdown prepared is let go of (its stream stopped) when the preparation ends,
    // which a busy machine delays: waited for, so that only the recording's stop is counted below.
    bool preparedLetGo = false;
    r.requestStopForTermination([&] { preparedLetGo = true; });
    ASSERT_TRUE(runUntil([&] { return preparedLetGo; }));
    const int stopsOfCountdown = capture.stopCalls;

    r.setCountdownEnabled(false);
    r.start();
    ASSERT_EQ(r.phase(), Phase::starting);
    {
        const int before = changes;
        r.stop();
        EXPECT_EQ(changes, before) << "starting";
    }
    ASSERT_TRUE(runUntil([&] { return r.phase() == Phase::recording; }));
    ASSERT_TRUE(firstPictureDelivered());

    auto saving = r.stop();
    ASSERT_EQ(r.phase(), Phase::saving);
    stopChangesNothing("saving");
    ASSERT_TRUE(runUntil([&] { return saving.isReady(); }));
    EXPECT_EQ(capture.stopCalls, stopsOfCountdown + 1);
    EXPECT_EQ(filesIn(folder).size(), 1u);
}

TEST_F(RecorderStop, AQuitWaitsForTheFileInEveryPhase)
{
    struct Case {
        const char* name;
        std::function<void(Recorder&)> reach;
        Phase phase;
        bool confirmedAtOnce;
        bool savesAFile;
    };
    const Case cases[] = {
        {"idle", [](Recorder&) {}, Phase::idle, true, false},
        {"countdown",
         [](Recorder& r) {
             QCoro::waitFor(r.loadSources());
             r.start();
         },
         // Confirmed once what the countdown prepared is let go of.
         Phase::countdown, false, false},
        {"recording",
         [](Recorder& r) {
             r.setCountdownEnabled(false);
             r.start();
             runUntil([&] { return r.phase() == Phase::recording; });
             runFor(500ms);
         },
         Phase::recording, false, true},
        {"saving",
         [](Recorder& r) {
             r.setCountdownEnabled(false);
             r.start();
             runUntil([&] { return r.phase() == Phase::recording; });
             runFor(500ms);
             r.stop();
         },
         Phase::saving, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        Recorder& r = makeRecorder();
        r.setQuality(Quality::compatible);
        c.reach(r);
        ASSERT_EQ(r.phase(), c.phase);

        int confirmed = 0;
        std::vector<std::string> order;
        r.requestStopForTermination([&] {
            ++confirmed;
            order.push_back("first");
            // Only once everything is over: idle, the file finished, the assertion released.
            EXPECT_EQ(r.phase(), Phase::idle);
            EXPECT_EQ(power.held(), 0);
            EXPECT_FALSE(capture.streamRunning());
            if (c.savesAFile) {
                ASSERT_TRUE(r.latest());
                EXPECT_GT(readMovie(*r.latest()).durationSeconds, 0.4);
            }
        });
        EXPECT_EQ(confirmed, c.confirmedAtOnce ? 1 : 0);
        if (!c.confirmedAtOnce) {
            // A second quit request joins the first, in order.
            r.requestStopForTermination([&] { order.push_back("second"); });
        }
        ASSERT_TRUE(settles());
        runFor(300ms);
        EXPECT_EQ(confirmed, 1);
        const std::vector<std::string> expectedOrder =
            c.confirmedAtOnce ? std::vector<std::string>{"first"} : std::vector<std::string>{"first", "second"};
        EXPECT_EQ(order, expectedOrder);
        EXPECT_EQ(r.error(), std::nullopt);
        EXPECT_EQ(filesIn(folder).size(), c.savesAFile ? 1u : 0u);
    }
}

TEST_F(RecorderStop, AFailedFinishDeletesOnlyAnEmptyFile)
{
    for (const bool empty : {true, false}) {
        SCOPED_TRACE(empty ? "empty file" : "file with content");
        fs::remove_all(folder);
        makeWriter = ffmpeg::makeAssetWriter;
        Recorder& r = makeRecorder();
        r.setQuality(Quality::compatible);
        ASSERT_TRUE(startRecording());
        ASSERT_TRUE(firstPictureDelivered());
        ASSERT_TRUE(stopRecording());
        const auto saved = r.latest();
        const std::string savedNotice = r.notice();
        ASSERT_TRUE(saved);

        // A writer that takes every frame and then cannot complete the file.
        auto script = std::make_shared<FakeWriterScript>();
        script->statusAtFinish = AssetWriter::Status::failed;
        makeWriter = [script, empty](const fs::path& url, FileType type) {
            std::ofstream file(url);
            if (!empty)
                file << "the part that reached the disk";
            return fakeWriterFactory(script)(url, type);
        };
        ASSERT_TRUE(startRecording());
        fs::path pending;
        for (const auto& name : filesIn(folder)) {
            if (name != saved->filename())
                pending = folder / name;
        }
        ASSERT_FALSE(pending.empty());
        runFor(300ms);
        std::optional<RecordingEnd> ended;
        QObject::connect(&r, &Recorder::recordingEnded, &r, [&](const RecordingEnd& end) { ended = end; });
        ASSERT_TRUE(stopRecording());

        EXPECT_EQ(r.error(), "保存失败：录屏未能完整保存。\n请检查保存位置和可用磁盘空间。");
        EXPECT_EQ(r.latest(), saved);
        // The user's stop, told as the failure it became; the earlier recording is not this one.
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->problem, r.error());
        EXPECT_EQ(ended->file, std::nullopt);
        // The status line no longer says a recording runs: it is back to what it said before.
        EXPECT_EQ(r.notice(), savedNotice);
        EXPECT_EQ(fs::exists(pending), !empty);
        EXPECT_EQ(power.held(), 0);
    }
}

TEST_F(RecorderStop, AWriteFailureStopsTheRecordingAndSaysSo)
{
    makeWriter = troubledWriterFactory(ffmpeg::makeAssetWriter, VideoTrouble{.failFrom = 10});
    Recorder& r = makeRecorder();
    r.setQuality(Quality::compatible);
    r.setFps(30);
    ASSERT_TRUE(startRecording());
    // Nobody presses stop: the writer's report does.
    ASSERT_TRUE(runUntil([&] { return r.phase() == Phase::idle; }));

    // The frames written before the failure are kept, finished, and said so.
    const auto files = filesIn(folder);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(r.error(), texts::keptBeforeFailure(files.front(), "视频写入失败，请检查磁盘空间。"));
    EXPECT_EQ(r.latest(), folder / files.front());
    EXPECT_EQ(r.notice(), "原生像素录制，让文字和细节保持清楚。");
    EXPECT_EQ(readMovie(folder / files.front()).videoFrames, 10);
    EXPECT_EQ(power.held(), 0);
}

TEST_F(RecorderStop, ACaptureThatStopsWithAnErrorEndsInASavedFile)
{
    Recorder& r = makeRecorder();
    r.setQuality(Quality::compatible);
    ASSERT_TRUE(startRecording());
    runFor(500ms);
    ASSERT_TRUE(capture.failLiveStream("录制的窗口已被关闭"));
    ASSERT_TRUE(runUntil([&] { return r.phase() == Phase::idle; }));

    EXPECT_EQ(r.error(), "录制已中断，已保存已录制的画面。\n录制的窗口已被关闭");
    ASSERT_TRUE(r.latest());
    EXPECT_EQ(r.notice(), expectedNotice(r, *r.latest()));
    EXPECT_GT(readMovie(*r.latest()).durationSeconds, 0.3);

    // The same report while saving or idle changes nothing.
    NullStream someStream;
    const auto report = [&] {
        r.streamDidStopWithError(someStream, std::make_exception_ptr(PlatformError("迟到的报告")));
    };
    r.clearError();
    report();
    runFor(100ms);
    EXPECT_EQ(r.error(), std::nullopt);
    EXPECT_EQ(r.phase(), Phase::idle);

    ASSERT_TRUE(startRecording());
    auto saving = r.stop();
    report();
    ASSERT_TRUE(runUntil([&] { return saving.isReady(); }));
    runFor(100ms);
    EXPECT_EQ(r.error(), std::nullopt);
    EXPECT_EQ(filesIn(folder).size(), 2u);
}

// The desktop's own "stop sharing" ends the stream as a failure would, but it is the user's
// stop: the file is saved with the usual notice and no error, and the notifier is told no
// problem.
TEST_F(RecorderStop, TheDesktopsStopSharingIsTheUsersStop)
{
    Recorder& r = makeRecorder();
    r.setQuality(Quality::compatible);
    std::vector<RecordingEnd> ends;
    QObject::connect(&r, &Recorder::recordingEnded, [&](const RecordingEnd& end) { ends.push_back(end); });
    ASSERT_TRUE(startRecording());
    runFor(500ms);
    NullStream someStream;
    r.streamDidStopWithError(someStream, std::make_exception_ptr(CaptureEndedByUser("桌面结束了屏幕共享")));
    ASSERT_TRUE(runUntil([&] { return r.phase() == Phase::idle; }));

    EXPECT_EQ(r.error(), std::nullopt);
    ASSERT_TRUE(r.latest());
    EXPECT_EQ(r.notice(), expectedNotice(r, *r.latest()));
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].problem, std::nullopt);
    EXPECT_EQ(ends[0].file, r.latest());
}

TEST_F(RecorderStop, AFailedCaptureStopStillSavesAndGivesWay)
{
    struct Case {
        std::optional<std::string> reason;
        const char* error;
    };
    const Case cases[] = {
        {std::nullopt, "录制已中断，已保存已录制的画面。\n录屏服务未能停止"},
        // A reason the system gave first wins over the failed stop.
        {"保存位置磁盘空间不足（低于 250 MB），已自动停止并保存。",
         "录制已中断，已保存已录制的画面。\n保存位置磁盘空间不足（低于 250 MB），已自动停止并保存。"},
    };
    for (const auto& c : cases) {
        capture.stopError = "录屏服务未能停止";
        Recorder& r = makeRecorder();
        r.setQuality(Quality::compatible);
        ASSERT_TRUE(startRecording());
        runFor(300ms);
        QCoro::waitFor(r.stop(c.reason));
        EXPECT_EQ(r.phase(), Phase::idle);
        EXPECT_EQ(r.error(), c.error);
        ASSERT_TRUE(r.latest());
        EXPECT_TRUE(fs::exists(*r.latest()));
        EXPECT_EQ(power.held(), 0);
    }
}

}  // namespace
}  // namespace tarvo::test
