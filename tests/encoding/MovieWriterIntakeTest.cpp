// The movie writer's construction, routing and sample intake, over a fake platform writer: a
// busy input and failing appends cannot be had on demand from the real one.
#include "encoding/FakeWriterFixture.h"
#include "encoding/Finishing.h"
#include "platform/CaptureFailure.h"
#include "support/ProductBackends.h"

#include <functional>
#include <string>
#include <vector>

namespace tarvo::test {
namespace {

using MovieWriterConstruction = FakeWriterTest;
using MovieWriterIntake = FakeWriterTest;

TEST_F(MovieWriterConstruction, OpensTheFileWithThePresetsSettings)
{
    for (Quality::Case preset : Quality::allCases) {
        for (bool sound : {true, false}) {
            const Quality quality(preset);
            SCOPED_TRACE(std::string(quality.rawValue()) + (sound ? " with sound" : " silent"));
            script = std::make_shared<FakeWriterScript>();
            auto writer = makeWriter(quality, sound);

            EXPECT_EQ(script->fileType, quality.fileType());
            const OutputSettings video = quality.videoSettings(kWidth, kHeight, 30);
            ASSERT_EQ(script->appliedSettings.size(), 1u) << "only the video settings are checked beforehand";
            EXPECT_EQ(script->appliedSettings[0], video);
            ASSERT_TRUE(script->video);
            EXPECT_EQ(script->video->settings(), video);
            EXPECT_TRUE(script->video->expectsRealTime());
            if (sound) {
                ASSERT_TRUE(script->audio);
                EXPECT_EQ(script->audio->settings(), OutputSettings(Quality::audioSettings()));
                EXPECT_TRUE(script->audio->expectsRealTime());
                EXPECT_EQ(script->added, (std::vector{MediaType::video, MediaType::audio}));
            } else {
                EXPECT_FALSE(script->audio);
                EXPECT_EQ(script->added, (std::vector{MediaType::video}));
            }
            EXPECT_EQ(script->optimizesForNetworkUse, quality.optimizesForNetworkUse());
            EXPECT_TRUE(script->started);
            EXPECT_TRUE(script->sessionStarts.empty()) << "no session before the first picture";
        }
    }
}

TEST_F(MovieWriterConstruction, RefusalsBecomeClearErrors)
{
    struct Case {
        const char* name;
        std::function<void(FakeWriterScript&)> arrange;
        bool sound;
        std::string expected;  // "" when construction succeeds
        bool platformError;    // the platform's own error, passed on unchanged
    };
    const std::vector<Case> cases = {
        {"settings not encodable", [](FakeWriterScript& s) { s.canApply = false; }, true,
         "当前设备不支持这组编码参数，请切换画质或降低帧率。", false},
        {"video track refused", [](FakeWriterScript& s) { s.canAddVideo = false; }, true, "无法创建视频轨道。", false},
        {"audio track refused", [](FakeWriterScript& s) { s.canAddAudio = false; }, true, "无法创建声音轨道。", false},
        {"audio track refused but not wanted", [](FakeWriterScript& s) { s.canAddAudio = false; }, false, "", false},
        {"start refused with a reason",
         [](FakeWriterScript& s) {
             s.startWriting = false;
             s.errorWhenStartFails = std::make_exception_ptr(PlatformError("写入文件头失败：磁盘已满"));
         },
         true, "写入文件头失败：磁盘已满", true},
        {"start refused without a reason", [](FakeWriterScript& s) { s.startWriting = false; }, true,
         "无法写入录屏文件。", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script = std::make_shared<FakeWriterScript>();
        c.arrange(*script);
        try {
            makeWriter(Quality::compatible, c.sound);
            EXPECT_EQ(c.expected, "") << "construction succeeded";
        } catch (const CaptureFailure& failure) {
            EXPECT_FALSE(c.platformError);
            EXPECT_EQ(failure.message, c.expected);
        } catch (const PlatformError& error) {
            EXPECT_TRUE(c.platformError);
            EXPECT_EQ(error.description(), c.expected);
        }
    }
}

TEST_F(MovieWriterConstruction, ThePlatformsCreationErrorPassesThroughUnchanged)
{
    const AssetWriterFactory refusing = [](const std::filesystem::path&, FileType) -> std::unique_ptr<AssetWriter> {
        throw PlatformError("无法创建文件：权限不足");
    };
    try {
        MovieWriter("/root-only/x.mp4", kWidth, kHeight, 30, Quality::clear, true, movieBackendWith(refusing));
        FAIL() << "construction succeeded";
    } catch (const PlatformError& error) {
        EXPECT_EQ(error.description(), "无法创建文件：权限不足");
    }
}

TEST_F(MovieWriterIntake, OnlyCompleteScreenFramesAreRouted)
{
    struct Case {
        const char* name;
        std::vector<Attachments> attachments;
        bool routed;
    };
    const auto status = [](AttachmentValue v) { return std::vector<Attachments>{{{kFrameStatusKey, v}}}; };
    const std::vector<Case> cases = {
        {"complete", status(int64_t{0}), true},
        {"idle", status(int64_t{1}), false},
        {"blank", status(int64_t{2}), false},
        {"suspended", status(int64_t{3}), false},
        {"started", status(int64_t{4}), false},
        {"stopped", status(int64_t{5}), false},
        {"unknown status", status(int64_t{-1}), false},
        {"no attachment list", {}, false},
        {"empty first dictionary", {Attachments{}}, false},
        {"status only in the second dictionary", {Attachments{}, {{kFrameStatusKey, int64_t{0}}}}, false},
        {"status as a float", status(0.0), false},
        {"status as text", status(std::string("0")), false},
        {"complete among other entries", {{{"dirtyRects", std::string("…")}, {kFrameStatusKey, int64_t{0}}}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script = std::make_shared<FakeWriterScript>();
        auto writer = makeWriter();
        const auto sample = SampleBuffer::makeVideo(
            picture, SampleTiming{MediaTime::invalid(), frameTime(0), MediaTime::invalid()}, c.attachments);
        deliver(*writer, sample, StreamOutputType::screen);

        EXPECT_EQ(script->video->appended.size(), c.routed ? 1u : 0u);
        EXPECT_EQ(script->sessionStarts.size(), c.routed ? 1u : 0u) << "a discarded frame starts nothing";
        const auto counts = countsNow(*writer);
        EXPECT_EQ(counts.frames, c.routed ? 1 : 0);
        EXPECT_EQ(counts.dropped, 0) << "discarded frames are not drops";
    }
}

TEST_F(MovieWriterIntake, AudioIsRoutedWithoutAFrameStatus)
{
    auto writer = makeWriter();
    deliver(*writer, frame(frameTime(0)), StreamOutputType::screen);
    deliver(*writer, audioSample(frameTime(1), 1024), StreamOutputType::audio);
    EXPECT_EQ(script->audio->appended.size(), 1u);
}

TEST_F(MovieWriterIntake, TheFirstPictureStartsTheTimelineAndTimeOnlyMovesForward)
{
    auto writer = makeWriter();
    appendFrame(*writer, frameTime(30));
    // Stale frames are not drops, even when the input is busy.
    script->video->ready = false;
    appendFrame(*writer, frameTime(30));  // same time again
    appendFrame(*writer, frameTime(29));  // earlier
    script->video->ready = true;
    appendFrame(*writer, frameTime(31));

    EXPECT_EQ(script->sessionStarts, (std::vector{frameTime(30)}));
    ASSERT_EQ(script->video->appended.size(), 2u);
    EXPECT_EQ(script->video->appended[1]->presentationTime(), frameTime(31));
    const auto counts = countsNow(*writer);
    EXPECT_EQ(counts.frames, 2);
    EXPECT_EQ(counts.dropped, 0);
}

TEST_F(MovieWriterIntake, ABusyInputCountsADropAndKeepsTheLastFrame)
{
    auto writer = makeWriter();
    appendFrame(*writer, frameTime(0));
    script->video->ready = false;
    appendFrame(*writer, frameTime(2));
    script->video->ready = true;
    // Later than the last appended frame but earlier than the dropped one: it must be taken,
    // so the dropped frame cannot have become the last time.
    appendFrame(*writer, frameTime(1));

    const auto counts = countsNow(*writer);
    EXPECT_EQ(counts.frames, 2);
    EXPECT_EQ(counts.dropped, 1);
    ASSERT_EQ(script->video->appended.size(), 2u);
    EXPECT_EQ(script->video->appended[1]->presentationTime(), frameTime(1));

    // Nor did it become the picture held at the end.
    EXPECT_EQ(countsOf(finishAndWait(*writer, MediaTime::make(1, 1))).frames, 2);
    ASSERT_EQ(script->video->appended.size(), 3u);
    EXPECT_EQ(script->video->appended[2]->imageBuffer(), picture);
}

// The capture reports grabs it skipped (all its buffers held downstream) with its next frame,
// complete or idle: the file lacks those pictures as much as the ones a busy input turns away.
TEST_F(MovieWriterIntake, GrabsTheCaptureSkippedAreDrops)
{
    const auto withSkipped = [&](int64_t frame, FrameStatus status, AttachmentValue skipped) {
        return SampleBuffer::makeVideo(picture, SampleTiming{MediaTime::invalid(), frameTime(frame), MediaTime::invalid()},
                                       {{{kFrameStatusKey, static_cast<int64_t>(status)}, {kSkippedFramesKey, skipped}}});
    };
    auto writer = makeWriter();
    deliver(*writer, withSkipped(0, FrameStatus::complete, int64_t{3}), StreamOutputType::screen);
    deliver(*writer, withSkipped(1, FrameStatus::idle, int64_t{2}), StreamOutputType::screen);
    deliver(*writer, withSkipped(2, FrameStatus::complete, std::string("4")), StreamOutputType::screen);
    deliver(*writer, withSkipped(3, FrameStatus::complete, int64_t{-7}), StreamOutputType::screen);

    const auto counts = countsNow(*writer);
    EXPECT_EQ(counts.frames, 3);
    EXPECT_EQ(counts.dropped, 5);
    EXPECT_EQ(script->video->appended.size(), 3u) << "the idle frame is still not written";
}

TEST_F(MovieWriterIntake, TheTimelineStartsEvenWhenTheFirstPictureIsDropped)
{
    auto writer = makeWriter();
    script->video->ready = false;
    appendFrame(*writer, frameTime(5));
    script->video->ready = true;
    appendFrame(*writer, frameTime(6));

    EXPECT_EQ(script->sessionStarts, (std::vector{frameTime(5)}));
    const auto counts = countsNow(*writer);
    EXPECT_EQ(counts.frames, 1);
    EXPECT_EQ(counts.dropped, 1);
}

TEST_F(MovieWriterIntake, UnusableSamplesAreIgnored)
{
    const auto good = frame(frameTime(0));
    struct Case {
        const char* name;
        SampleBuffer::Ptr sample;
    };
    const std::vector<Case> cases = {
        {"no sample", nullptr},
        {"invalid", good->copyMarked(false, true)},
        {"data not ready", good->copyMarked(true, false)},
        {"no picture", screenSample(frameTime(0), nullptr)},
        {"no time", frame(MediaTime::invalid())},
        {"infinite time", frame(MediaTime::infinity())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script = std::make_shared<FakeWriterScript>();
        auto writer = makeWriter();
        append(*writer, c.sample, StreamOutputType::screen);
        EXPECT_TRUE(script->video->appended.empty());
        EXPECT_TRUE(script->sessionStarts.empty());
        const auto counts = countsNow(*writer);
        EXPECT_EQ(counts.frames, 0);
        EXPECT_EQ(counts.dropped, 0);
    }
}

TEST_F(MovieWriterIntake, SoundIsWrittenOnlyFromTheFirstPictureOn)
{
    auto writer = makeWriter();
    appendAudio(*writer, frameTime(0));  // before any picture
    appendFrame(*writer, frameTime(10));
    appendAudio(*writer, frameTime(9));   // earlier than the start
    appendAudio(*writer, frameTime(10));  // at the start
    script->audio->ready = false;
    appendAudio(*writer, frameTime(11));  // busy: lost, counted nowhere
    script->audio->ready = true;
    appendAudio(*writer, frameTime(12));

    ASSERT_EQ(script->audio->appended.size(), 2u);
    EXPECT_EQ(script->audio->appended[0]->presentationTime(), frameTime(10));
    EXPECT_EQ(script->audio->appended[1]->presentationTime(), frameTime(12));
    const auto counts = countsNow(*writer);
    EXPECT_EQ(counts.frames, 1);
    EXPECT_EQ(counts.dropped, 0);
}

// Sound captured from the first picture's time on may arrive before it; it follows the
// picture in its order, also when the audio input has no room for all of it at once.
TEST_F(MovieWriterIntake, SoundThatCameBeforeTheFirstPictureFollowsIt)
{
    auto writer = makeWriter();
    for (int frame : {9, 10, 11})  // 9 ends before the picture's time
        appendAudio(*writer, frameTime(frame));
    script->audio->ready = false;
    appendFrame(*writer, frameTime(10));
    appendAudio(*writer, frameTime(12));
    EXPECT_TRUE(script->audio->appended.empty());
    script->audio->ready = true;
    appendAudio(*writer, frameTime(13));

    std::vector<MediaTime> appended;
    for (const auto& sample : script->audio->appended)
        appended.push_back(sample->presentationTime());
    EXPECT_EQ(appended, (std::vector<MediaTime>{frameTime(10), frameTime(11), frameTime(12), frameTime(13)}));
}

TEST_F(MovieWriterIntake, SoundOffIgnoresAudio)
{
    auto writer = makeWriter(Quality::compatible, false);
    appendFrame(*writer, frameTime(0));
    appendAudio(*writer, frameTime(1));
    EXPECT_FALSE(script->audio);
    EXPECT_EQ(countsOf(finishAndWait(*writer, frameTime(2))).frames, 1);
}

TEST_F(MovieWriterIntake, TheFirstAppendFailureIsReportedOnceAndStopsIntake)
{
    struct Case {
        const char* name;
        StreamOutputType failing;
        bool behindQueue;  // the append is refused, or the writer failed while encoding earlier ones
        std::exception_ptr writerError;
        std::string expected;
    };
    const auto error = [](const char* text) { return std::make_exception_ptr(PlatformError(text)); };
    const std::vector<Case> cases = {
        {"video, writer knows why", StreamOutputType::screen, false, error("编码视频帧失败：磁盘已满"),
         "编码视频帧失败：磁盘已满"},
        {"video, writer silent", StreamOutputType::screen, false, nullptr, "视频写入失败，请检查磁盘空间。"},
        {"audio, writer knows why", StreamOutputType::audio, false, error("编码声音失败：设备错误"),
         "编码声音失败：设备错误"},
        {"audio, writer silent", StreamOutputType::audio, false, nullptr, "声音写入失败。"},
        // A failed writer's inputs are never ready again: that is no drop but the end of the file.
        {"video, writer failed while encoding", StreamOutputType::screen, true, error("编码失败：画面尺寸不一致"),
         "编码失败：画面尺寸不一致"},
        {"audio, writer failed silently while encoding", StreamOutputType::audio, true, nullptr, "声音写入失败。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script = std::make_shared<FakeWriterScript>();
        script->errorWhenAppendFails = c.writerError;
        auto writer = makeWriter();
        std::vector<std::string> reports;
        bool reportedOnQueue = true;
        writer->setOnFailure([&](std::exception_ptr error) {
            reports.push_back(describe(error));
            reportedOnQueue = reportedOnQueue && writer->queue().isCurrent();
        });
        appendFrame(*writer, frameTime(0));

        auto& failingInput = c.failing == StreamOutputType::screen ? *script->video : *script->audio;
        if (c.behindQueue) {
            script->failedBehindQueue = true;
            script->error = c.writerError;
            failingInput.ready = false;
        } else {
            failingInput.failAppends = true;
        }
        if (c.failing == StreamOutputType::screen)
            appendFrame(*writer, frameTime(1));
        else
            appendAudio(*writer, frameTime(1));
        failingInput.failAppends = false;
        failingInput.ready = true;

        // Everything after the failure is ignored, even samples the inputs would take.
        appendFrame(*writer, frameTime(2));
        appendAudio(*writer, frameTime(2));
        appendFrame(*writer, frameTime(3));

        EXPECT_EQ(reports, (std::vector{c.expected}));
        EXPECT_TRUE(reportedOnQueue);
        EXPECT_EQ(script->video->appended.size(), 1u);
        EXPECT_EQ(script->audio->appended.size(), 0u);
        EXPECT_EQ(countsNow(*writer).dropped, 0);
        EXPECT_EQ(failureText(finishAndWait(*writer, frameTime(4))), c.expected);
        EXPECT_EQ(reports.size(), 1u) << "finishing reports nothing more";
    }
}

// A pause or resume is asked for on another thread; its request can reach the writer behind
// sound captured after it (a sound server stamps sound a few milliseconds ahead of its
// arrival). The sound keeps its place all the same: the track runs on sample for sample, with
// no gap where a resume's first moments were cut and no overlap where sound ran past a pause.
TEST_F(MovieWriterIntake, SoundAheadOfAPauseOrResumeRequestKeepsTheTrackContinuous)
{
    const auto at = [](double seconds) { return MediaTime::make(std::llround(seconds * 48000), 48000); };
    constexpr int64_t kChunk = 480;
    auto writer = makeWriter();
    appendFrame(*writer, at(0));
    int64_t sound = 0;  // in samples
    const auto soundUntil = [&](double seconds) {
        for (; sound < std::llround(seconds * 48000); sound += kChunk)
            appendAudio(*writer, MediaTime::make(sound, 48000), kChunk);
    };
    soundUntil(0.32);  // 15 ms past the pause
    writer->queue().sync([&] { writer->pause(at(0.305)); });
    soundUntil(0.81);  // the piece across the resume, before it
    writer->queue().sync([&] { writer->resume(at(0.802)); });
    appendFrame(*writer, at(0.803));
    soundUntil(1.2);

    MediaTime end = MediaTime::zero();
    for (const auto& sample : script->audio->appended) {
        EXPECT_NEAR(sample->presentationTime().seconds(), end.seconds(), 1.0 / 48000)
            << "a gap or an overlap at " << end.seconds() << " s";
        end = sample->audioEndTime();
    }
    // 0.32 s before the pause, and from the first picture after the resume on, less what ran
    // past the pause.
    EXPECT_NEAR(end.seconds(), 0.32 + (1.2 - 0.803) - 0.015, 1.0 / 48000);
}

}  // namespace
}  // namespace tarvo::test
