// How the movie writer ends a file, over a fake platform writer that reports any outcome.
#include "encoding/Finishing.h"
#include "encoding/FakeWriterFixture.h"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace tarvo::test {
namespace {

using MovieWriterFinish = FakeWriterTest;

// Feeds samples to a movie writer, ends it with finish or cancel, then checks both the result
// given to the caller and what `script` recorded of the calls to the platform writer. `script` is
// shared by test and fake: a test sets readiness, failures and the final status through it, and
// reads back the appended samples, session times and call counts. Where a test loops over cases,
// it puts a fresh script in place before makeWriter, so no counts carry over. Settings on
// `script->video` are made after makeWriter. finishAndWait returns a result that holds either
// counts, read with countsOf, or an error, read with failureText.
constexpr const char* kNoPicture = "没有收到屏幕画面，请检查录屏权限后再试。";
// Expected both for a second finish and for a finish after cancel: the writer gives the same
// refusal once its ending has begun.
constexpr const char* kBusySaving = "正在保存文件。";

TEST_F(MovieWriterFinish, HoldsTheLastPictureUntilTheEnd)
{
    auto writer = makeWriter();
    // A buffer of its own for frame 29 lets the test tell that the repeated picture is the newest
    // one and not any of the 29 before it.
    const auto lastPicture = solidPicture(kWidth, kHeight, 255, 255, 255);
    for (int i = 0; i < 30; ++i)
        append(*writer, screenSample(frameTime(i), i == 29 ? lastPicture : picture), StreamOutputType::screen);
    // Taken while the writer is still running, by a task on its own queue, to compare with the
    // completion thread below.
    const auto queueThread = writer->queue().sync([] { return std::this_thread::get_id(); });

    const auto counts = countsOf(finishAndWait(*writer, MediaTime::make(2, 1)));
    EXPECT_EQ(counts.frames, 30) << "the repeated picture is not a frame of its own";
    EXPECT_EQ(counts.dropped, 0);

    // 30 captured frames plus the repeated one. The repeat reaches the input but stays out of the
    // frame count.
    ASSERT_EQ(script->video->appended.size(), 31u);
    const auto& hold = *script->video->appended.back();
    EXPECT_EQ(hold.imageBuffer(), lastPicture);
    // The repeat is stamped with the stop time itself, which is also where the session ends.
    EXPECT_EQ(hold.presentationTime(), MediaTime::make(2, 1));
    EXPECT_EQ(hold.duration(), MediaTime::make(1, 60));
    EXPECT_FALSE(hold.decodeTime().isValid());
    EXPECT_EQ(script->sessionStarts, (std::vector{frameTime(0)}));
    EXPECT_EQ(script->sessionEnd, MediaTime::make(2, 1));
    EXPECT_TRUE(script->video->finished);
    EXPECT_TRUE(script->audio->finished);
    EXPECT_EQ(script->finishCalls, 1);
    EXPECT_EQ(script->cancelCalls, 0);
    EXPECT_NE(script->completionThread, queueThread) << "the report comes from the platform writer's thread";
}

// The end is the later of the stop time and the last frame's time plus a hold of 1/60 s. A stop
// time that is invalid or infinite is left out, so the hold alone decides.
TEST_F(MovieWriterFinish, TheFileLastsAtLeastOneHoldPastTheLastFrame)
{
    const auto ns = [](int64_t v) { return MediaTime::make(v, kHostTimescale); };
    struct Case {
        const char* name;
        MediaTime first, last, at, end;
    };
    // Frames are 1/30 s apart, so frame 29 is at 58/60 s and its hold ends at 59/60 s. A stop at
    // 1/10 s is too early and gives 59/60; a stop at 2 s wins. Frame 330 is at 11 s, or 660/60,
    // which gives 661/60.
    const std::vector<Case> cases = {
        {"stop after the last frame", frameTime(0), frameTime(29), MediaTime::make(2, 1), MediaTime::make(2, 1)},
        {"stop before the hold ends", frameTime(0), frameTime(29), MediaTime::make(1, 10), MediaTime::make(59, 60)},
        {"stop exactly at the hold's end", frameTime(0), frameTime(29), MediaTime::make(59, 60),
         MediaTime::make(59, 60)},
        {"stop before the first frame", frameTime(300), frameTime(330), MediaTime::zero(), MediaTime::make(661, 60)},
        {"no stop time", frameTime(0), frameTime(29), MediaTime::invalid(), MediaTime::make(59, 60)},
        {"endless stop time", frameTime(0), frameTime(29), MediaTime::infinity(), MediaTime::make(59, 60)},
        // 1/60 s in nanoseconds rounds to the nearest tick.
        {"host clock", ns(7'000'000'000), ns(8'000'000'000), ns(7'500'000'000), ns(8'016'666'667)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script = std::make_shared<FakeWriterScript>();
        auto writer = makeWriter();
        appendFrame(*writer, c.first);
        appendFrame(*writer, c.last);
        EXPECT_EQ(countsOf(finishAndWait(*writer, c.at)).frames, 2);
        EXPECT_EQ(script->sessionEnd, c.end);
        // Two frames and the repeat, so the repeat is written even when the stop time is early or
        // unusable.
        ASSERT_EQ(script->video->appended.size(), 3u);
        EXPECT_EQ(script->video->appended.back()->presentationTime(), c.end);
    }
}

TEST_F(MovieWriterFinish, ABusyInputAtTheEndSkipsTheRepeatedPicture)
{
    auto writer = makeWriter();
    appendFrame(*writer, frameTime(0));
    appendFrame(*writer, frameTime(1));
    // Set after both frames were taken, so the repeated picture is the one thing the busy input
    // turns away. That loss must not show up as a drop.
    script->video->ready = false;

    const auto counts = countsOf(finishAndWait(*writer, MediaTime::make(1, 1)));
    EXPECT_EQ(counts.frames, 2);
    EXPECT_EQ(counts.dropped, 0);
    EXPECT_EQ(script->video->appended.size(), 2u);
    EXPECT_EQ(script->sessionEnd, MediaTime::make(1, 1)) << "the file still ends at the stop";
}

// The order of precedence is: an append error stored earlier, then the writer's own error, even
// beside a completed status, then a general text for any status other than completed. Counts come
// back when none of these applies.
TEST_F(MovieWriterFinish, TheWritersReportDecidesTheOutcome)
{
    const auto error = [](const char* text) { return std::make_exception_ptr(PlatformError(text)); };
    struct Case {
        const char* name;
        bool failAnAppend;  // a stored append error from before the finish
        AssetWriter::Status status;
        std::exception_ptr writerError;
        std::string expected;  // "" for the counts
    };
    const std::vector<Case> cases = {
        {"completed", false, AssetWriter::Status::completed, nullptr, ""},
        {"writer error", false, AssetWriter::Status::failed, error("写入文件尾失败：磁盘已满"),
         "写入文件尾失败：磁盘已满"},
        {"writer error though completed", false, AssetWriter::Status::completed, error("关闭文件失败"), "关闭文件失败"},
        {"failed without a reason", false, AssetWriter::Status::failed, nullptr, "录屏未能完整保存。"},
        {"cancelled without a reason", false, AssetWriter::Status::cancelled, nullptr, "录屏未能完整保存。"},
        {"still writing", false, AssetWriter::Status::writing, nullptr, "录屏未能完整保存。"},
        {"stored append error first", true, AssetWriter::Status::failed, error("写入文件尾失败"),
         "视频写入失败，请检查磁盘空间。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script = std::make_shared<FakeWriterScript>();
        script->statusAtFinish = c.status;
        script->errorAtFinish = c.writerError;
        auto writer = makeWriter();
        appendFrame(*writer, frameTime(0));
        // The failure is switched off again before the finish, so the expected text can come only
        // from the stored error. No reason is scripted for the append, hence the fallback text and
        // not the writer's later error.
        if (c.failAnAppend) {
            script->video->failAppends = true;
            appendFrame(*writer, frameTime(1));
            script->video->failAppends = false;
        }
        const auto result = finishAndWait(*writer, frameTime(2));
        EXPECT_EQ(failureText(result), c.expected);
        if (c.expected.empty()) {
            EXPECT_EQ(countsOf(result).frames, 1);
        }
    }
}

TEST_F(MovieWriterFinish, TheFirstFailureSurvivesAFailingRepeatedPicture)
{
    auto writer = makeWriter();
    appendFrame(*writer, frameTime(0));
    script->video->failAppends = true;  // no reason given: the fallback text is stored
    appendFrame(*writer, frameTime(1));
    // The writer has since learnt a reason, and the repeated picture fails with it.
    script->errorWhenAppendFails = std::make_exception_ptr(PlatformError("编码失败"));

    EXPECT_EQ(failureText(finishAndWait(*writer, frameTime(2))), "视频写入失败，请检查磁盘空间。")
        << "the owner was told about this failure; finishing must report the same one";
}

// What matters is whether a picture was written, not whether samples arrived: sound alone or
// dropped pictures still lead to cancel. The platform's finish is not called and no session end is
// set.
TEST_F(MovieWriterFinish, WithoutAnyPictureTheFileIsAbandoned)
{
    struct Case {
        const char* name;
        std::function<void(FakeWriterTest&, MovieWriter&)> feed;
    };
    const std::vector<Case> cases = {
        {"nothing arrived", [](FakeWriterTest&, MovieWriter&) {}},
        {"only sound", [](FakeWriterTest& t, MovieWriter& w) { t.appendAudio(w, frameTime(0)); }},
        {"every picture dropped",
         [](FakeWriterTest& t, MovieWriter& w) {
             // The input stays busy for both frames, so they count as drops and nothing is left to
             // hold at the end.
             t.script->video->ready = false;
             t.appendFrame(w, frameTime(0));
             t.appendFrame(w, frameTime(1));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script = std::make_shared<FakeWriterScript>();
        auto writer = makeWriter();
        c.feed(*this, *writer);
        EXPECT_EQ(failureText(finishAndWait(*writer, frameTime(30))), kNoPicture);
        EXPECT_EQ(script->cancelCalls, 1);
        EXPECT_EQ(script->finishCalls, 0);
        EXPECT_FALSE(script->sessionEnd.has_value());
    }
}

// No picture was written here either, so the file is cancelled as above, but the stored append
// error takes precedence over the missing-picture text.
TEST_F(MovieWriterFinish, WhenTheFirstPictureFailedThatFailureIsTheReason)
{
    script->errorWhenAppendFails = std::make_exception_ptr(PlatformError("写入失败：磁盘已满"));
    auto writer = makeWriter();
    script->video->failAppends = true;
    appendFrame(*writer, frameTime(0));

    EXPECT_EQ(failureText(finishAndWait(*writer, frameTime(1))), "写入失败：磁盘已满")
        << "not a hint about the recording permission";
    EXPECT_EQ(script->cancelCalls, 1);
    EXPECT_EQ(script->finishCalls, 0);
}

TEST_F(MovieWriterFinish, ASecondFinishIsRefused)
{
    auto writer = makeWriter();
    appendFrame(*writer, frameTime(0));
    // Shared with the callback, so the promise outlives set_value even if the test has already
    // read the future.
    auto first = std::make_shared<std::promise<MovieWriter::FinishResult>>();
    writer->finish(frameTime(1), [first](MovieWriter::FinishResult r) { first->set_value(std::move(r)); });
    // The refusal must reach the second caller through its own callback, without replacing the
    // first one or starting another platform finish.
    EXPECT_EQ(failureText(finishAndWait(*writer, frameTime(2))), kBusySaving);
    EXPECT_EQ(countsOf(first->get_future().get()).frames, 1) << "the first finish is unharmed";
    EXPECT_EQ(script->finishCalls, 1);
}

TEST_F(MovieWriterFinish, CancelAbandonsTheFileAndEndsIntake)
{
    auto writer = makeWriter();
    appendFrame(*writer, frameTime(0));
    writer->cancel();
    EXPECT_EQ(script->cancelCalls, 1);

    // Both samples would be accepted by a writer still taking input; after cancel they must reach
    // neither track.
    appendFrame(*writer, frameTime(1));
    appendAudio(*writer, frameTime(1));
    EXPECT_EQ(script->video->appended.size(), 1u);
    EXPECT_TRUE(script->audio->appended.empty());
    EXPECT_EQ(failureText(finishAndWait(*writer, frameTime(2))), kBusySaving);
    EXPECT_EQ(script->finishCalls, 0);
}

// Cancel has no effect once a finish has begun: the caller still gets its counts and the platform
// writer is not told to cancel.
TEST_F(MovieWriterFinish, CancelWhileSavingKeepsTheFile)
{
    auto writer = makeWriter();
    appendFrame(*writer, frameTime(0));
    auto saved = std::make_shared<std::promise<MovieWriter::FinishResult>>();
    writer->finish(frameTime(1), [saved](MovieWriter::FinishResult r) { saved->set_value(std::move(r)); });
    writer->cancel();  // runs after the finish on the queue

    EXPECT_EQ(countsOf(saved->get_future().get()).frames, 1);
    EXPECT_EQ(script->cancelCalls, 0);
}

TEST_F(MovieWriterFinish, TheReportArrivesOnceEvenWhenTheOwnerLetsGoAtOnce)
{
    auto writer = makeWriter();
    // Queued without waiting, so samples may still be pending when the owner lets go. The raw
    // pointer keeps ownership with `writer`; a shared one would let the tasks prolong the writer's
    // life and hide what is tested.
    for (int i = 0; i < 3; ++i)
        writer->queue().async([w = writer.get(), sample = frame(frameTime(i))] {
            w->append(sample, StreamOutputType::screen);
        });
    std::atomic<int> reports = 0;
    MovieWriter::FinishResult result;
    // The callback writes to locals by reference and nothing waits on a future, so the reset below
    // must not return until the report has been delivered.
    writer->finish(frameTime(3), [&](MovieWriter::FinishResult r) {
        result = std::move(r);
        ++reports;
    });
    writer.reset();  // queued samples and the finish still run, and the report still comes

    EXPECT_EQ(reports.load(), 1);
    const auto counts = countsOf(result);
    // All three queued frames were written before the finish ran, so destruction drains the queue
    // in order and discards nothing.
    EXPECT_EQ(counts.frames, 3);
    EXPECT_EQ(script->finishCalls, 1);
}

}  // namespace
}  // namespace tarvo::test
