// Timed recording: the start waits in `scheduled` for a time on the wall clock, which the test
// moves as NTP, the user or a suspend would; planned stops end the file where they were planned.
#include "session/RecorderTexts.h"
#include "session/SessionFixture.h"
#include "support/MovieFile.h"

#include <QCoroTask>

#include <atomic>
#include <memory>
#include <stdexcept>

namespace tarvo::test {
namespace {

using namespace std::chrono_literals;
using RecorderSchedule = SessionTest;

RecordingTiming startingAt(PlannedTime::TimePoint at)
{
    RecordingTiming timing;
    timing.start = PlannedTime::moment(at);
    return timing;
}

TEST_F(RecorderSchedule, WaitsAwakeAndStartsAtTheTimeWithoutACountdown)
{
    Recorder& r = makeRecorder();
    QCoro::waitFor(r.loadSources());
    // Further than the three seconds a recording is made ready in before its time.
    const auto startAt = clock.now() + 5s;
    r.setTiming(startingAt(startAt));
    r.setCountdownEnabled(true);  // the user is away: no countdown after a schedule
    PhaseLog log(r);
    r.start();
    ASSERT_TRUE(runUntil([&] { return r.phase() == Phase::scheduled; }));
    EXPECT_EQ(r.notice(), texts::scheduledNotice(startAt, clock.now()));
    EXPECT_GT(r.secondsToStart(), 0.0);
    EXPECT_LE(r.secondsToStart(), 5.0);
    EXPECT_EQ(power.held(), 1) << "the machine may sleep through the start";
    EXPECT_TRUE(r.session().canChangeSettings());
    EXPECT_TRUE(filesIn(folder).empty());

    ASSERT_TRUE(runUntil([&] { return r.phase() == Phase::recording; }));
    EXPECT_GE(clock.now(), startAt);
    EXPECT_FALSE(log.passedThrough(Phase::countdown));
    ASSERT_TRUE(firstPictureDelivered());
    ASSERT_TRUE(stopRecording());
    EXPECT_EQ(r.error(), std::nullopt);
    EXPECT_EQ(r.notice().find("晚于计划"), std::string::npos) << r.notice();
    EXPECT_EQ(power.held(), 0);
    EXPECT_EQ(filesIn(folder).size(), 1u);
}

// The wall clock set back keeps the wait; set forwards past the start, or carried over a
// suspend, it starts the recording at once, and a start later than planned says by how much.
TEST_F(RecorderSchedule, FollowsTheWallClockThroughJumpsAndSleeps)
{
    struct Case {
        const char* name;
        std::function<void(FakeWallClock&, Recorder&)> pass;  // the clock from 10 minutes before the start on
        std::string saidLate;
    };
    const Case cases[] = {
        {"set forwards", [](FakeWallClock& c, Recorder&) { c.jump(10min + 5s); }, ""},
        {"set back, then forwards",
         [](FakeWallClock& c, Recorder& r) {
             c.jump(-1h);
             runFor(200ms);
             EXPECT_EQ(r.phase(), Phase::scheduled) << "set back, the start is further away";
             EXPECT_GT(r.secondsToStart(), 3600.0);
             c.jump(1h + 10min + 2s);
         },
         ""},
        {"asleep through it", [](FakeWallClock& c, Recorder&) { c.sleepThrough(22min + 30s); }, texts::lateStartText(12)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder& r = makeRecorder();
        QCoro::waitFor(r.loadSources());
        r.setTiming(startingAt(clock.now() + 10min));
        r.start();
        ASSERT_TRUE(runUntil([&] { return r.phase() == Phase::scheduled; }));
        c.pass(clock, r);
        ASSERT_TRUE(runUntil([&] { return r.phase() == Phase::recording; }));
        ASSERT_TRUE(firstPictureDelivered());
        ASSERT_TRUE(stopRecording());
        const std::string& notice = r.notice();
        if (c.saidLate.empty())
            EXPECT_EQ(notice.find("晚于计划"), std::string::npos) << notice;
        else
            EXPECT_NE(notice.find(c.saidLate), std::string::npos) << notice;
        EXPECT_EQ(clock.alarmsArmed(), 0);
        recorder.reset();
    }
}

TEST_F(RecorderSchedule, ACancelledScheduleLeavesNothingAndStartNowStartsAtOnce)
{
    struct Case {
        const char* name;
        std::function<void(Recorder&)> act;
        bool records;
    };
    const Case cases[] = {
        {"the button", [](Recorder& r) { r.cancelCountdown(); }, false},
        {"a quit or the stop verb", [](Recorder& r) { r.requestStopForTermination([] {}); }, false},
        {"start now", [](Recorder& r) { r.start(); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        Recorder& r = makeRecorder();
        QCoro::waitFor(r.loadSources());
        const std::string before = r.notice();
        r.setTiming(startingAt(clock.now() + 1h));
        r.start();
        ASSERT_TRUE(runUntil([&] { return r.phase() == Phase::scheduled; }));
        c.act(r);
        if (c.records) {
            ASSERT_TRUE(runUntil([&] { return r.phase() == Phase::recording; }));
            ASSERT_TRUE(firstPictureDelivered());
            ASSERT_TRUE(stopRecording());
            EXPECT_EQ(filesIn(folder).size(), 1u);
        } else {
            EXPECT_EQ(r.phase(), Phase::idle);
            ASSERT_TRUE(settles());
            EXPECT_TRUE(filesIn(folder).empty());
            EXPECT_EQ(r.notice(), before);
            EXPECT_EQ(capture.streamsMade, 0);
        }
        EXPECT_EQ(power.held(), 0);
        EXPECT_EQ(clock.alarmsArmed(), 0);
        EXPECT_EQ(r.error(), std::nullopt);
        recorder.reset();
    }
}

// A length counts recorded time only; a time of day stops the recording paused or not. Either
// way the file ends where the plan said, however late a busy machine ran the stop.
TEST_F(RecorderSchedule, StopsAfterALengthOrAtATimeWithTheFileAsLongAsPlanned)
{
    // A frame, and a few milliseconds for the timescale's rounding and the moments the wall and
    // the host clock are read apart.
    constexpr double kFrame = 1.0 / 60 + 0.005;
    constexpr double kSoundFrame = 1024.0 / 48000;
    struct Case {
        const char* name;
        RecordingTiming::Stop stop;
        bool pauses;
    };
    for (const Case& c : {Case{"after a length", RecordingTiming::Stop::afterLength, false},
                          Case{"after a length, paused on the way", RecordingTiming::Stop::afterLength, true},
                          Case{"at a time", RecordingTiming::Stop::atTime, false}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        Recorder& r = makeRecorder();
        RecordingTiming timing;
        timing.stop = c.stop;
        timing.length = 2s;
        const auto stopAt = clock.now() + 3s;
        timing.stopAt = PlannedTime::moment(stopAt);
        r.setTiming(timing);
        std::optional<RecordingEnd> ended;
        QObject::connect(&r, &Recorder::recordingEnded, [&](const RecordingEnd& end) { ended = end; });
        ASSERT_TRUE(startRecording());
        if (c.pauses) {
            ASSERT_TRUE(runUntil([&] { return r.recordedSeconds() >= 0.5; }));
            r.pause();
            runFor(700ms);
            r.resume();
        }
        ASSERT_TRUE(runUntil([&] { return r.phase() == Phase::idle; }, 15s));
        ASSERT_TRUE(ended.has_value());
        EXPECT_TRUE(ended->asPlanned);
        EXPECT_TRUE(r.endedAsPlanned());
        EXPECT_EQ(r.error(), std::nullopt);
        EXPECT_NE(r.notice().find(texts::kEndedAsPlanned), std::string::npos) << r.notice();
        ASSERT_TRUE(r.latest());
        // The file begins with its first picture: a stop at a time of day leaves it as long as
        // from that picture's moment (on the host clock) to the time.
        const MediaTime firstPicture = capture.deliveredFrames().front().presentationTime;
        const double planned =
            c.stop == RecordingTiming::Stop::afterLength
                ? 2.0
                : std::chrono::duration<double>(stopAt - clock.now()).count() + (hostTimeNow() - firstPicture).seconds();
        const double pictureEnd = probeVideoPackets(*r.latest()).endSeconds();
        const double fileLength = readMovie(*r.latest()).durationSeconds;
        std::printf("%s: planned %.3f s, pictures to %.3f s, file %.3f s\n", c.name, planned, pictureEnd, fileLength);
        EXPECT_LE(pictureEnd, planned + kFrame);
        EXPECT_GE(pictureEnd, planned - kFrame);
        // The sound ends with the pictures, to the length of one AAC frame.
        EXPECT_LE(fileLength, pictureEnd + kSoundFrame);
        recorder.reset();
    }
}

// The user is away at the start: what fails then (the sound server, fine when the schedule
// was set; the capture) is told by a signal the notifier turns into a notification, and
// nothing is left behind, the machine free to sleep again.
TEST_F(RecorderSchedule, AStartThatFailsAtItsTimeIsToldAndLeavesNothing)
{
    auto serverGone = std::make_shared<std::atomic<bool>>(false);
    struct Case {
        const char* name;
        std::function<void()> breakIt;
        const char* says;
    };
    const Case cases[] = {
        {"the sound server", [serverGone] { *serverGone = true; }, "声音服务器没有响应"},
        {"the capture", [this] { capture.startError = "屏幕录制被拒绝"; }, "屏幕录制被拒绝"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        capture.startError.reset();
        *serverGone = false;
        checkSystemSound = [serverGone] {
            if (*serverGone)
                throw std::runtime_error("声音服务器没有响应");
        };
        Recorder& r = makeRecorder();
        QCoro::waitFor(r.loadSources());
        std::vector<std::string> told;
        QObject::connect(&r, &Recorder::scheduledStartFailed, [&](const std::string& reason) { told.push_back(reason); });
        r.setTiming(startingAt(clock.now() + 10min));
        r.start();
        ASSERT_TRUE(runUntil([&] { return r.phase() == Phase::scheduled; }));
        EXPECT_EQ(r.error(), std::nullopt) << "all was well when the schedule was set";

        c.breakIt();
        clock.jump(10min);
        ASSERT_TRUE(runUntil([&] { return r.phase() == Phase::idle && !r.hasStartTask(); }));
        ASSERT_EQ(told.size(), 1u);
        EXPECT_NE(told.front().find(c.says), std::string::npos) << told.front();
        EXPECT_EQ(r.error(), told.front());
        ASSERT_TRUE(settles());
        EXPECT_TRUE(filesIn(folder).empty());
        EXPECT_EQ(power.held(), 0);
        recorder.reset();
    }
}

}  // namespace
}  // namespace tarvo::test
