// The verbs for the running recorder (`start`, `stop`, `pause`, `resume`, `toggle`, `status`)
// as a user runs them against a `record` run, on a session bus of the test's own: the real
// binary on both sides, on the test X server that scripts/test starts.

#include "desktop/PrivateBus.h"
#include "support/MovieFile.h"
#include "CaptureRun.h"
#include "platform/ffmpeg/FFmpegServices.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

namespace fs = std::filesystem;

namespace {

using tarvo::test::CaptureRun;

// The processes a test starts share environment_, so the `record` run and the verbs meet on the
// bus that SetUp started. launch() leaves its process running for the test to follow; verb() waits
// for the end and returns exit code and output.
class ControlVerbsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        bus_ = tarvo::PrivateBus::start();
        if (!bus_)
            GTEST_SKIP() << "needs dbus-daemon";
        // The rest of the environment is kept, since `record` also needs DISPLAY; insert()
        // replaces a bus address inherited from the caller's session.
        environment_ = QProcessEnvironment::systemEnvironment();
        environment_.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString(bus_->address()));
    }

    // The caller owns the process, and destroying the QProcess kills it if it still runs, so a
    // test that fails early leaves no recorder behind.
    std::unique_ptr<QProcess> launch(const QStringList& arguments) const
    {
        return tarvo::test::launchCapture(arguments, environment_);
    }

    CaptureRun verb(const QStringList& arguments) const
    {
        // The temporary process lives until finishCapture has returned its result, then is
        // destroyed.
        return tarvo::test::finishCapture(*launch(arguments), 30000);
    }

    // The `record` run, once it records and answers on the bus.
    std::unique_ptr<QProcess> startRecording(const QString& folder)
    {
        auto record = launch({"record", "--no-countdown", "--no-audio", "--quality", "compatible", "--fps", "30",
                              "--folder", folder});
        // Output is collected because one read may end inside the text looked for, even inside one
        // of its multi-byte characters. A silent run is given about 30 s (300 waits of 100 ms).
        // The loop also ends without the text, so the caller has to check recordOut_.
        for (int i = 0; i < 300 && !recordOut_.contains("正在录制"); ++i) {
            record->waitForReadyRead(100);
            recordOut_ += record->readAllStandardOutput();
        }
        return record;
    }

    std::unique_ptr<tarvo::PrivateBus> bus_;
    QProcessEnvironment environment_;
    // What startRecording() has read is gone from the process's own buffer; a test that needs the
    // whole output joins this with what it reads later. It is not cleared between calls, so a
    // second call in one test would find the first run's text.
    QByteArray recordOut_;
};

// Exit code 1 stands for a proper verb that finds no recorder, 2 for wrong usage. Either way
// standard output stays empty, so a script reading it never takes a message for a status.
TEST_F(ControlVerbsTest, NothingRunningAndWrongUsage)
{
    struct Case {
        QStringList arguments;
        int exitCode;
        // The exact error output, or null where it is enough that the usage text appears.
        const char* err;
    };
    const Case cases[] = {
        {{"status"}, 1, "没有正在运行的 Tarvo录屏\n"},
        {{"status", "--json", "--follow"}, 1, "没有正在运行的 Tarvo录屏\n"},
        {{"stop"}, 1, "没有正在运行的 Tarvo录屏\n"},
        {{"toggle"}, 1, "没有正在运行的 Tarvo录屏\n"},
        {{"status", "--bogus"}, 2, nullptr},
        {{"stop", "now"}, 2, nullptr},
        {{"start", "--json"}, 2, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        const CaptureRun run = verb(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err.toStdString();
        EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
        if (c.err)
            EXPECT_EQ(run.err, QString::fromUtf8(c.err)) << "the reason, once: " << run.err.toStdString();
        else
            EXPECT_TRUE(run.err.contains(QString::fromUtf8("用法"))) << run.err.toStdString();
    }
}

// A recording from the command line answers the verbs of another terminal: its status, a
// pause and a resume, the refusal of a second start, and a stop that saves it whole.
TEST_F(ControlVerbsTest, ARecordRunAnswersTheVerbs)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        GTEST_SKIP() << "needs the test X server (run through scripts/test)";
    // Declared before the process, so it is destroyed after it: the run is gone before its folder
    // is removed.
    QTemporaryDir folder;
    const auto record = startRecording(folder.path());
    ASSERT_TRUE(recordOut_.contains("正在录制")) << record->readAllStandardError().toStdString();

    // Whoever follows the status sees every change, once each.
    const auto follow = launch({"status", "--follow"});
    QByteArray followed;
    // The follower must have printed its first line before the pause below; otherwise it could
    // start on a paused recorder and the check that its first line says "recording" would fail.
    for (int i = 0; i < 300 && !followed.contains('\n'); ++i) {
        follow->waitForReadyRead(100);
        followed += follow->readAllStandardOutput();
    }

    CaptureRun status = verb({"status"});
    EXPECT_EQ(status.exitCode, 0) << status.err.toStdString();
    EXPECT_TRUE(status.out.startsWith("recording ")) << status.out.toStdString();

    // Scripts can find their way by introspection.
    QProcess introspect;
    // dbus-send takes the address for --session from the environment, so without this it would ask
    // the wrong bus.
    introspect.setProcessEnvironment(environment_);
    introspect.start("dbus-send", {"--session", "--print-reply", "--dest=io.github.TarvoCapture", "/io/github/TarvoCapture",
                                   "org.freedesktop.DBus.Introspectable.Introspect"});
    ASSERT_TRUE(introspect.waitForFinished(30000));
    const QString description = QString::fromUtf8(introspect.readAllStandardOutput());
    // Plain substring checks, so the order of the attributes counts too. In D-Bus signatures "s"
    // is a string and "x" a signed 64-bit integer.
    for (const char* part : {"interface name=\"io.github.TarvoCapture.Recorder\"", "method name=\"Start\"",
                             "method name=\"Stop\"", "method name=\"Pause\"", "method name=\"Resume\"",
                             "method name=\"Toggle\"", "property name=\"Phase\" type=\"s\"",
                             "property name=\"Seconds\" type=\"x\"", "property name=\"File\" type=\"s\"",
                             "property name=\"LastSaved\" type=\"s\"", "signal name=\"StateChanged\""})
        EXPECT_TRUE(description.contains(QString::fromLatin1(part))) << part << "\n" << description.toStdString();

    const CaptureRun secondStart = verb({"start"});
    EXPECT_EQ(secondStart.exitCode, 1);
    EXPECT_EQ(secondStart.err, QString::fromUtf8("已经在录制中\n")) << secondStart.err.toStdString();

    EXPECT_EQ(verb({"pause"}).exitCode, 0);
    EXPECT_EQ(verb({"pause"}).exitCode, 0) << "already paused is done";
    status = verb({"status", "--json"});
    // Fatal on failure, because the file path read from this JSON is what the rest of the test
    // compares and opens.
    ASSERT_EQ(status.exitCode, 0) << status.err.toStdString();
    const QJsonObject json = QJsonDocument::fromJson(status.out.toUtf8()).object();
    EXPECT_EQ(json.value("phase").toString(), "paused") << status.out.toStdString();
    // Qt holds JSON numbers as doubles; this tells a number from a quoted string.
    EXPECT_TRUE(json.value("seconds").isDouble()) << status.out.toStdString();
    const fs::path file = json.value("file").toString().toStdString();
    EXPECT_EQ(file.parent_path(), fs::path(folder.path().toStdString())) << status.out.toStdString();
    EXPECT_FALSE(json.contains("lastSaved")) << "nothing saved yet";

    EXPECT_EQ(verb({"resume"}).exitCode, 0);
    EXPECT_TRUE(verb({"status"}).out.startsWith("recording ")) << "resumed";

    const CaptureRun stop = verb({"stop"});
    EXPECT_EQ(stop.exitCode, 0) << stop.err.toStdString();
    // The verb and the recorder are separate processes, so the verb's success does not show that
    // the run has ended; its exit code and file are checked only after this wait.
    ASSERT_TRUE(record->waitForFinished(60000));
    // Stopped as asked: saved whole, as after Ctrl+C.
    EXPECT_EQ(record->exitCode(), 0) << record->readAllStandardError().toStdString();
    // The path of the saved file has to be the last thing printed; trimming removes the newline
    // after it.
    const QString printed = QString::fromUtf8(recordOut_ + record->readAllStandardOutput());
    EXPECT_TRUE(printed.contains(QString::fromUtf8("已暂停"))) << printed.toStdString();
    EXPECT_TRUE(printed.trimmed().endsWith(QString::fromStdString(file.string()))) << printed.toStdString();
    EXPECT_GT(tarvo::test::readIndex(file).durationSeconds, 0.0);

    // The run is gone: the follower says so and ends; the verbs find nothing.
    ASSERT_TRUE(follow->waitForFinished(30000));
    EXPECT_EQ(follow->exitCode(), 1);
    const QStringList lines = QString::fromUtf8(followed + follow->readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines.front().startsWith("recording ")) << lines.join('|').toStdString();
    // One line for two `pause` verbs: the second changes nothing, and the seconds stand still
    // during a pause. A clock that ran on would give "paused 2" and then "paused 3".
    EXPECT_TRUE(lines.filter(QRegularExpression("^paused \\d+$")).size() == 1) << lines.join('|').toStdString();
    // Only neighbours are compared, since a line may rightly return: "recording 2", "paused 2",
    // "recording 2".
    for (int i = 1; i < lines.size(); ++i)
        EXPECT_NE(lines[i], lines[i - 1]) << "a line only when something changed";
    const CaptureRun afterwards = verb({"stop"});
    EXPECT_EQ(afterwards.exitCode, 1);
    EXPECT_EQ(afterwards.err, QString::fromUtf8("没有正在运行的 Tarvo录屏\n"));
}

// A `record --at` run waits, says once when it will start, and answers the verbs while it
// waits: `status` counts down to the start, `cancel` withdraws it with nothing saved, and
// `start` begins at once, after which its --seconds end it as planned.
TEST_F(ControlVerbsTest, AScheduledRunWaitsAndAnswersStatusCancelAndStart)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        GTEST_SKIP() << "needs the test X server (run through scripts/test)";
    // Taken once for both rounds, so the second has a little less than an hour left.
    const QString inAnHour =
        QDateTime::currentDateTime().addSecs(3600).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    // Each round has its own run and folder, and waits for its run to end before the next one
    // claims the bus.
    for (const bool cancels : {true, false}) {
        SCOPED_TRACE(cancels ? "cancel" : "start now");
        QTemporaryDir folder;
        auto record = launch({"record", "--no-audio", "--quality", "compatible", "--fps", "30", "--at", inAnHour,
                              "--seconds", "1", "--folder", folder.path()});
        QByteArray out;
        // The newline belongs to the text awaited, so the loop goes on until the end of that line
        // has arrived.
        for (int i = 0; i < 300 && !out.contains("开始录制\n"); ++i) {
            record->waitForReadyRead(100);
            out += record->readAllStandardOutput();
        }
        ASSERT_TRUE(out.contains("将于 ")) << out.toStdString() << record->readAllStandardError().toStdString();

        const CaptureRun status = verb({"status"});
        ASSERT_EQ(status.exitCode, 0) << status.err.toStdString();
        const QRegularExpressionMatch scheduled = QRegularExpression("^scheduled (\\d+)\n$").match(status.out);
        ASSERT_TRUE(scheduled.hasMatch()) << status.out.toStdString();
        // The start time drops the fraction of a second: computed at 12:00:00.7 it is 13:00:00, at
        // most 3599.3 s away, so 3600 is never exceeded. The lower bound leaves about 100 s for
        // both rounds to reach this point on a slow machine.
        EXPECT_GT(scheduled.captured(1).toInt(), 3500);
        EXPECT_LE(scheduled.captured(1).toInt(), 3600);
        EXPECT_TRUE(fs::is_empty(folder.path().toStdString())) << "nothing is written while it waits";

        const CaptureRun act = verb({cancels ? "cancel" : "start"});
        EXPECT_EQ(act.exitCode, 0) << act.err.toStdString();
        ASSERT_TRUE(record->waitForFinished(60000));
        out += record->readAllStandardOutput();
        const QString err = QString::fromUtf8(record->readAllStandardError());
        // By now this is the run's whole output, so an announcement repeated after the verb would
        // be counted too.
        EXPECT_EQ(QString::fromUtf8(out).count(QString::fromUtf8("将于 ")), 1) << "said once: " << out.toStdString();
        // A cancelled run fails with its reason on standard error; one started early succeeds and
        // reports its planned end on standard output.
        if (cancels) {
            EXPECT_EQ(record->exitCode(), 1);
            EXPECT_TRUE(err.contains(QString::fromUtf8("已取消定时录制"))) << err.toStdString();
            EXPECT_TRUE(fs::is_empty(folder.path().toStdString()));
        } else {
            EXPECT_EQ(record->exitCode(), 0) << err.toStdString();
            EXPECT_TRUE(out.contains("（按计划结束）")) << out.toStdString();
            const QString file = QString::fromUtf8(out).trimmed().split('\n').last();
            // At 30 frames a second a frame lasts about 0.033 s, so the tolerance admits one frame
            // more or less but not two.
            EXPECT_NEAR(tarvo::test::readIndex(file.toStdString()).durationSeconds, 1.0, 0.05);
        }
    }
    EXPECT_EQ(verb({"cancel"}).exitCode, 1) << "nothing to cancel once the run is gone";
}

// Times that cannot be kept are wrong options, said in one line.
TEST_F(ControlVerbsTest, ATimeThatCannotBeKeptIsRefusedAtOnce)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        GTEST_SKIP() << "needs the test X server (run through scripts/test)";
    // Without seconds the time can fall up to a minute early, which offsets of whole hours make
    // harmless. The space between date and time also covers another spelling than the "T" used
    // above.
    const auto in = [](int seconds) {
        return QDateTime::currentDateTime().addSecs(seconds).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
    };
    struct Case {
        QStringList options;
        const char* says;
    };
    // In the second case both times lie ahead, at noon 14:00 and 13:00, so only their order is
    // wrong. In the third no start is given, and a stop in the past gets the same answer.
    const Case cases[] = {
        {{"--at", in(-3600)}, "定时开始的时间已经过去"},
        {{"--at", in(7200), "--until", in(3600)}, "定时停止的时间必须晚于开始的时间"},
        {{"--until", in(-3600)}, "定时停止的时间必须晚于开始的时间"},
    };
    for (const Case& c : cases) {
        QTemporaryDir folder;
        // The verb helper waits for the process to end, so an exit code of 2 also shows that the
        // run did not stay to wait for its time.
        const CaptureRun run = verb(QStringList{"record", "--no-audio", "--folder", folder.path()} + c.options);
        EXPECT_EQ(run.exitCode, 2) << c.options.join(' ').toStdString() << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(QString::fromUtf8(c.says))) << run.err.toStdString();
        EXPECT_TRUE(fs::is_empty(folder.path().toStdString()));
    }
}

}  // namespace
