// `tarvo-capture list` and `tarvo-capture record` run as a user would run them, on the test
// X server and sound server that scripts/test starts.

#include "pulse/PulseServers.h"
#include "support/MovieFile.h"
#include "CaptureRun.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

using tarvo::test::CaptureRun;
using tarvo::test::finishCapture;
using tarvo::test::launchCapture;

bool haveDisplay()
{
    return !qEnvironmentVariableIsEmpty("DISPLAY");
}

CaptureRun runCli(const QStringList& arguments,
                  const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
{
    return finishCapture(*launchCapture(arguments, environment));
}

QString lastLine(const QString& text)
{
    const auto lines = text.split('\n', Qt::SkipEmptyParts);
    return lines.isEmpty() ? QString() : lines.back();
}

std::vector<fs::path> moviesIn(const QString& folder)
{
    std::vector<fs::path> movies;
    if (!fs::exists(folder.toStdString()))
        return movies;
    for (const auto& entry : fs::directory_iterator(folder.toStdString()))
        if (entry.path().extension() == ".mp4" || entry.path().extension() == ".mov")
            movies.push_back(entry.path());
    return movies;
}

const QStringList kQuickRecording{"record", "--no-countdown", "--no-audio", "--quality", "compatible", "--fps", "30"};

// A quick recording into the folder, killed outright some time after it started recording.
void recordThenKill(const QString& folder, unsigned long afterMs)
{
    const auto process = launchCapture(kQuickRecording + QStringList{"--folder", folder});
    for (int i = 0; i < 100 && !process->readAllStandardOutput().contains("正在录制"); ++i)
        process->waitForReadyRead(100);
    QThread::msleep(afterMs);
    process->kill();
    finishCapture(*process);
}

}  // namespace

TEST(CommandLine, HelpAndBadOptions)
{
    const CaptureRun help = runCli({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(help.out.contains("record")) << help.out.toStdString();
    EXPECT_TRUE(help.out.contains(QString::fromUtf8("  3  已保存，但录制提前中断"))) << "the exit status of a cut-short run";

    const QStringList bad[] = {
        {"record", "--fps", "25"}, {"record", "--quality", "best"}, {"record", "--bogus"},
        {"record", "--display", "1", "--window", "2"}, {"list", "extra"},
        {"record", "--folder", ""},             // not the default folder in disguise
        {"record", "--mic", ""},                // not the default input in disguise
        {"record", "--seconds", "2678401"},     // past the longest recording the options allow
        {"record", "--seconds", "4294968"},     // would overflow a count of milliseconds
        {"record", "--seconds", "99999999999999999999"},
        {"lsit"}, {"--bogus"}, {"lsit", "--self-test"},  // never the window in silence
        // A value left out is not the next option taken as the value.
        {"record", "--folder", "--seconds", "5"}, {"record", "--display", "--no-audio"},
        {"record", "--seconds", "--folder", "x"},
        // Only an application's sound, and no sound at all, in either order; a name left out.
        {"record", "--app", "game", "--no-audio"}, {"record", "--no-audio", "--app", "game"}, {"record", "--app"},
        {"record", "--app", ""},
        // Times as typed: a time of day or a date and time, and one way to stop.
        {"record", "--at", "25:00"}, {"record", "--at", "9:30"}, {"record", "--until", "2027-02-30 10:00"},
        {"record", "--at"}, {"record", "--seconds", "5", "--until", "10:00"},
    };
    for (const QStringList& arguments : bad) {
        const CaptureRun run = finishCapture(*launchCapture(arguments), 15000);
        EXPECT_EQ(run.exitCode, 2) << arguments.join(' ').toStdString();
        EXPECT_TRUE(run.err.contains(QString::fromUtf8("用法"))) << arguments.join(' ').toStdString() << run.err.toStdString();
    }
}

// A region is pixels of the chosen display (the test display is 1920×1080): one that is
// malformed, too small or not inside it is a wrong option, told in one line that names the
// display's size.
TEST(CommandLine, ARegionThatCannotBeRecordedIsRefused)
{
    if (!haveDisplay())
        GTEST_SKIP() << "needs the test X server (run through scripts/test)";
    struct Case {
        const char* region;
        const char* says;
    };
    const Case cases[] = {
        {"0,0,1280", "--region 需要"},       {"0,0,1280x", "--region 需要"},
        {"a,b,1280x720", "--region 需要"},   {"-10,0,1280x720", "--region 需要"},
        {"0,0,1280x720,5", "--region 需要"}, {"", "--region 需要"},
        {"1800,0,200x200", "1920×1080"},      {"0,0,1921x1080", "1920×1080"},
        {"0,1000,200x100", "1920×1080"},      {"0,0,63x200", "64×64"},
        {"0,0,999999999x999999999", "比显示器还大"}, {"0,0,99999999999999999999999x720", "比显示器还大"},
    };
    for (const Case& c : cases) {
        const QStringList arguments = kQuickRecording + QStringList{"--region", c.region, "--seconds", "1"};
        const CaptureRun run = finishCapture(*launchCapture(arguments), 15000);
        EXPECT_EQ(run.exitCode, 2) << c.region << ": " << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(QString::fromUtf8(c.says))) << c.region << ": " << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(QString::fromUtf8("1920×1080"))) << c.region << ": " << run.err.toStdString();
        EXPECT_EQ(run.err.trimmed().count('\n'), 0) << c.region << ": one line, " << run.err.toStdString();
    }
    const CaptureRun withWindow = runCli({"record", "--region", "0,0,640x480", "--window", "1"});
    EXPECT_EQ(withWindow.exitCode, 2) << withWindow.err.toStdString();
}

TEST(CommandLine, RecordsARegionAtItsOwnSize)
{
    if (!haveDisplay())
        GTEST_SKIP() << "needs the test X server (run through scripts/test)";
    QTemporaryDir folder;
    // 641×361 as typed: rounded down to even for 4:2:0.
    const CaptureRun run =
        runCli(kQuickRecording + QStringList{"--region", "1279,719,641x361", "--seconds", "1", "--folder", folder.path()});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString() << run.out.toStdString();
    const auto movie = tarvo::test::readIndex(lastLine(run.out).toStdString());
    ASSERT_EQ(movie.videoTracks, 1u);
    EXPECT_EQ(movie.width, 640);
    EXPECT_EQ(movie.height, 360);
}

TEST(CommandLine, ALongLimitRecordsUntilItsDeadline)
{
    if (!haveDisplay())
        GTEST_SKIP() << "needs the test X server (run through scripts/test)";
    QTemporaryDir folder;
    // 2147484 s is past what one timer interval in milliseconds can hold.
    const auto process = launchCapture(kQuickRecording + QStringList{"--seconds", "2147484", "--folder", folder.path()});
    QByteArray out;
    for (int i = 0; i < 100 && !out.contains("正在录制"); ++i) {
        process->waitForReadyRead(100);
        out += process->readAllStandardOutput();
    }
    EXPECT_FALSE(process->waitForFinished(2500)) << "stopped long before its limit";
    process->terminate();
    const CaptureRun run = finishCapture(*process);
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_FALSE(run.err.contains("startTimer")) << run.err.toStdString();
    const auto movies = moviesIn(folder.path());
    ASSERT_EQ(movies.size(), 1u);
    EXPECT_GT(tarvo::test::readIndex(movies.front()).durationSeconds, 2.0);
}

TEST(CommandLine, ListNamesTheDisplaysWithTheirIds)
{
    if (!haveDisplay())
        GTEST_SKIP() << "needs the test X server (run through scripts/test)";
    const CaptureRun run = runCli({"list"});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(run.out.startsWith("显示器\n")) << run.out.toStdString();
    EXPECT_TRUE(run.out.contains(QString::fromUtf8(" · 1920 × 1080"))) << run.out.toStdString();
    EXPECT_TRUE(run.out.contains("窗口\n"));
    // The inputs, then the applications playing sound come last; the test server's only source
    // is the monitor of its output, which is no input, and nothing plays into it.
    const int inputs = run.out.indexOf(QString::fromUtf8("麦克风\n"));
    ASSERT_GE(inputs, 0) << run.out.toStdString();
    EXPECT_EQ(run.out.mid(inputs), QString::fromUtf8("麦克风\n  （默认）  默认输入设备\n正在播放声音的应用\n"))
        << run.out.toStdString();
}

// A folder's name is the user's, and may hold what a terminal acts on: the saved path is
// printed with its control characters escaped, and the file is where the name says.
TEST(CommandLine, ControlCharactersInAPrintedPathAreEscaped)
{
    if (!haveDisplay())
        GTEST_SKIP() << "needs the test X server (run through scripts/test)";
    QTemporaryDir parent;
    const QString folder = parent.filePath(QString::fromUtf8("red\x1b[31m\nline\u0085end"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const CaptureRun run = runCli(kQuickRecording + QStringList{"--seconds", "1", "--folder", folder});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString() << run.out.toStdString();
    EXPECT_FALSE(run.out.contains(QChar(0x1b))) << "an escape sequence reached the terminal";
    EXPECT_FALSE(run.out.contains(QChar(0x85)));
    EXPECT_TRUE(run.out.contains(QStringLiteral("red\\x1b[31m\\nline\\xc2\\x85end"))) << run.out.toStdString();
    EXPECT_EQ(moviesIn(folder).size(), 1u);
}

TEST(CommandLine, RecordsForTheGivenSecondsAndPrintsTheFile)
{
    if (!haveDisplay())
        GTEST_SKIP() << "needs the test X server (run through scripts/test)";
    QTemporaryDir folder;
    const CaptureRun run = runCli(kQuickRecording + QStringList{"--seconds", "2", "--folder", folder.path()});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString() << run.out.toStdString();
    const fs::path file = lastLine(run.out).toStdString();
    ASSERT_TRUE(fs::exists(file)) << run.out.toStdString();
    EXPECT_EQ(file.parent_path(), fs::path(folder.path().toStdString()));
    EXPECT_TRUE(run.out.contains(QString::fromUtf8("已保存：")));
    // A terminal has no tray and no shortcut of the window.
    EXPECT_TRUE(run.out.contains(QString::fromUtf8("正在录制 · 按 Ctrl+C 停止\n"))) << run.out.toStdString();
    EXPECT_FALSE(run.out.contains(QString::fromUtf8("系统托盘"))) << run.out.toStdString();
    const auto movie = tarvo::test::readIndex(file);
    EXPECT_NEAR(movie.durationSeconds, 2.0, 0.3);
    EXPECT_EQ(movie.videoTracks, 1u);
    EXPECT_EQ(movie.audioTracks, 0u);
    EXPECT_EQ(movie.width, 1920);
}

TEST(CommandLine, TheFileIsAsLongAsAskedAndAsTheSavedClockSays)
{
    if (!haveDisplay())
        GTEST_SKIP() << "needs the test X server (run through scripts/test)";
    constexpr double kFrame = 1.0 / 30;
    // A loaded machine wakes the stop a little late; more than this would be a wrong rule.
    constexpr double kLateness = 0.02;
    for (const char* quality : {"compatible", "editing", "compatible"}) {
        SCOPED_TRACE(quality);
        QTemporaryDir folder;
        const CaptureRun run = runCli({"record", "--no-countdown", "--no-audio", "--quality", quality, "--fps", "30",
                                   "--seconds", "2", "--folder", folder.path()});
        ASSERT_EQ(run.exitCode, 0) << run.err.toStdString() << run.out.toStdString();
        EXPECT_TRUE(run.out.contains(QString::fromUtf8(" · 00:00:02"))) << run.out.toStdString();
        const double seconds = tarvo::test::probeVideoPackets(lastLine(run.out).toStdString()).containerSeconds;
        std::printf("%s: --seconds 2 made a file of %.3f s\n", quality, seconds);
        EXPECT_GE(seconds, 2.0 - kFrame);
        EXPECT_LE(seconds, 2.0 + kFrame + kLateness);
    }
}

TEST(CommandLine, TerminatingTheRecorderFinishesTheFileFirst)
{
    if (!haveDisplay())
        GTEST_SKIP() << "needs the test X server (run through scripts/test)";
    QTemporaryDir folder;
    const auto process = launchCapture(kQuickRecording + QStringList{"--folder", folder.path()});
    // Wait for the recording to be under way, then end it as a session manager would.
    for (int i = 0; i < 100 && !process->readAllStandardOutput().contains("正在录制"); ++i)
        process->waitForReadyRead(100);
    QThread::msleep(1500);
    process->terminate();
    const CaptureRun run = finishCapture(*process);
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const auto movies = moviesIn(folder.path());
    ASSERT_EQ(movies.size(), 1u);
    const auto movie = tarvo::test::readIndex(movies.front());  // a finished file has its index
    EXPECT_GT(movie.durationSeconds, 1.0);
}

TEST(CommandLine, FailuresExplainThemselvesAndLeaveNoFile)
{
    if (!haveDisplay())
        GTEST_SKIP() << "needs the test X server (run through scripts/test)";
    QTemporaryDir scratch;
    const QString notAFolder = scratch.filePath("file");
    std::ofstream(notAFolder.toStdString()) << "x";

    auto noSoundServer = QProcessEnvironment::systemEnvironment();
    noSoundServer.insert("PULSE_SERVER", "unix:" + scratch.filePath("no-such-socket"));

    struct Case {
        const char* name;
        QStringList arguments;
        QProcessEnvironment environment;
        QString folder;
    };
    const QString soundFolder = scratch.filePath("sound");
    const Case cases[] = {
        {"folder under a file", kQuickRecording + QStringList{"--seconds", "1", "--folder", notAFolder + "/movies"},
         QProcessEnvironment::systemEnvironment(), notAFolder + "/movies"},
        {"sound without a sound server",
         QStringList{"record", "--no-countdown", "--seconds", "1", "--folder", soundFolder}, noSoundServer, soundFolder},
        {"unknown window", kQuickRecording + QStringList{"--window", "1", "--folder", soundFolder},
         QProcessEnvironment::systemEnvironment(), soundFolder},
    };
    for (const auto& c : cases) {
        const CaptureRun run = runCli(c.arguments, c.environment);
        EXPECT_EQ(run.exitCode, 1) << c.name;
        EXPECT_FALSE(run.err.trimmed().isEmpty()) << c.name;
        EXPECT_TRUE(moviesIn(c.folder).empty()) << c.name;
    }
    // A microphone that is not there is named, and nothing is recorded without it.
    const QString micFolder = scratch.filePath("mic");
    const CaptureRun mic = runCli(kQuickRecording + QStringList{"--mic", "no-such-mic", "--seconds", "1", "--folder", micFolder});
    EXPECT_EQ(mic.exitCode, 1) << mic.err.toStdString();
    EXPECT_TRUE(mic.err.contains(QString::fromUtf8("录制未能开始：找不到麦克风“no-such-mic”"))) << mic.err.toStdString();
    EXPECT_TRUE(moviesIn(micFolder).empty());
    // Sound was asked for and there is nothing to record it from: the start says why.
    const CaptureRun sound = runCli(cases[1].arguments, noSoundServer);
    EXPECT_EQ(sound.err.count(QString::fromUtf8("录制未能开始：")), 1) << sound.err.toStdString();
}

// Where nothing can be read, the reason is the cause that applies, in Chinese, with the
// library's own words in brackets after it: no advice about a permission that does not exist.
TEST(CommandLine, ANoDesktopOrNoPortalIsToldAsSuch)
{
    QTemporaryDir scratch;
    auto noDisplay = QProcessEnvironment::systemEnvironment();
    noDisplay.remove("DISPLAY");
    noDisplay.remove("WAYLAND_DISPLAY");
    auto noPortal = QProcessEnvironment::systemEnvironment();
    noPortal.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + scratch.filePath("no-bus"));
    struct Case {
        const char* name;
        const char* backend;
        QProcessEnvironment environment;
        const char* cause;
    };
    const Case cases[] = {
        {"x11 without DISPLAY", "x11", noDisplay, "无法连接图形桌面（X 服务器，未设置 DISPLAY）"},
        {"portal without a portal", "portal", noPortal, "这个桌面没有提供录屏接口"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CaptureRun run = runCli(kQuickRecording + QStringList{"--backend", c.backend, "--folder", scratch.path()},
                                  c.environment);
        EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
        const QStringList lines = run.err.trimmed().split('\n');
        ASSERT_EQ(lines.size(), 1) << run.err.toStdString();
        EXPECT_TRUE(lines[0].startsWith(QString::fromUtf8(c.cause))) << run.err.toStdString();
        EXPECT_FALSE(run.err.contains(QString::fromUtf8("系统设置"))) << run.err.toStdString();
        EXPECT_TRUE(moviesIn(scratch.path()).empty());
    }
}

// Killed outright (a crash, an out-of-memory kill): the file plays; `repair` finishes it up to
// about the kill, and the next `record` in that folder would have said so.
TEST(CommandLine, AKilledRecordingPlaysAndIsRepaired)
{
    if (!haveDisplay())
        GTEST_SKIP() << "needs the test X server (run through scripts/test)";
    QTemporaryDir folder;
    recordThenKill(folder.path(), 4000);
    const auto movies = moviesIn(folder.path());
    ASSERT_EQ(movies.size(), 1u);
    const QString file = QString::fromStdString(movies.front().string());
    // The test screen stands still: the file holds its picture, and the repair gives back the
    // still stretch's length, which the file only notes while nothing changes.
    EXPECT_GT(tarvo::test::readIndex(movies.front()).durationSeconds, 0) << "the picture before the kill";

    const CaptureRun repaired = runCli({"repair", file});
    EXPECT_EQ(repaired.exitCode, 0) << repaired.err.toStdString();
    EXPECT_TRUE(repaired.out.contains(QString::fromUtf8("已修复："))) << repaired.out.toStdString();
    EXPECT_GT(tarvo::test::readIndex(movies.front()).durationSeconds, 3.0) << "the length up to the kill";

    const CaptureRun again = runCli({"repair", file});
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_TRUE(again.out.contains(QString::fromUtf8("无需修复"))) << again.out.toStdString();

    // Not a recording: left alone, and said so.
    const QString notes = folder.path() + "/notes.mp4";
    std::ofstream(notes.toStdString()) << "not a movie";
    const CaptureRun refused = runCli({"repair", notes});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(refused.err.contains(QString::fromUtf8("未修复"))) << refused.err.toStdString();
    EXPECT_EQ(runCli({"repair"}).exitCode, 2);
}

// A recording a crash left in the folder is finished by the next `record` there, which says so.
TEST(CommandLine, RecordRepairsWhatACrashLeftInTheFolderFirst)
{
    if (!haveDisplay())
        GTEST_SKIP() << "needs the test X server (run through scripts/test)";
    QTemporaryDir folder;
    recordThenKill(folder.path(), 2500);
    const auto killed = moviesIn(folder.path());
    ASSERT_EQ(killed.size(), 1u);

    const CaptureRun next = runCli(kQuickRecording + QStringList{"--seconds", "1", "--folder", folder.path()});
    ASSERT_EQ(next.exitCode, 0) << next.err.toStdString();
    EXPECT_TRUE(next.out.contains(QString::fromUtf8("已恢复上次中断的录屏：") +
                                  QString::fromStdString(killed.front().filename().string())))
        << next.out.toStdString();
    const CaptureRun check = runCli({"repair", QString::fromStdString(killed.front().string())});
    EXPECT_TRUE(check.out.contains(QString::fromUtf8("无需修复"))) << check.out.toStdString();
}

// The folder renamed while recording: the file is saved where it is now and named so. The file
// deleted while recording: the recording stops then, long before the hour it was asked for,
// with no "已保存：", a failure that says what happened, exit status 1.
TEST(CommandLine, AMovedRecordingIsNamedWhereItIsAndADeletedOneFails)
{
    if (!haveDisplay())
        GTEST_SKIP() << "needs the test X server (run through scripts/test)";
    for (const bool deleted : {false, true}) {
        SCOPED_TRACE(deleted ? "deleted" : "folder renamed");
        QTemporaryDir scratch;
        const QString folder = scratch.filePath("recordings");
        const QString renamed = scratch.filePath("renamed");
        const auto process = launchCapture({"record", "--no-countdown", "--no-audio", "--quality", "editing", "--fps", "30",
                                   "--seconds", deleted ? "3600" : "4", "--folder", folder});
        QByteArray out;
        for (int i = 0; i < 100 && !out.contains("正在录制"); ++i) {
            process->waitForReadyRead(100);
            out += process->readAllStandardOutput();
        }
        QThread::msleep(1500);
        const auto movies = moviesIn(folder);
        ASSERT_EQ(movies.size(), 1u);
        if (deleted)
            fs::remove(movies.front());
        else
            fs::rename(folder.toStdString(), renamed.toStdString());
        // A recording that went on would still be running when this gives up waiting.
        CaptureRun run = finishCapture(*process);
        run.out.prepend(QString::fromUtf8(out));

        if (deleted) {
            EXPECT_EQ(run.exitCode, 1) << "still recording into the deleted file";
            EXPECT_FALSE(run.out.contains(QString::fromUtf8("已保存"))) << run.out.toStdString();
            EXPECT_TRUE(run.err.contains(QString::fromUtf8("录屏文件在录制过程中被删除"))) << run.err.toStdString();
            // The notice from before the recording is not printed again between 保存中 and the failure.
            EXPECT_LE(run.out.count(QString::fromUtf8("原生像素录制，让文字和细节保持清楚。")), 1) << run.out.toStdString();
            EXPECT_TRUE(moviesIn(folder).empty());
        } else {
            const fs::path now = fs::path(renamed.toStdString()) / movies.front().filename();
            EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
            EXPECT_TRUE(run.out.contains(QString::fromUtf8("已保存：") + QString::fromStdString(now.filename().string())))
                << run.out.toStdString();
            EXPECT_EQ(lastLine(run.out).toStdString(), now.string());
            EXPECT_GT(tarvo::test::readIndex(now).durationSeconds, 3.5);
        }
    }
}

// A recording the sound server's end cut short is saved and named, and exits 3 so that a script
// can tell it from one that reached its end or was stopped by the user (exit 0, above): with a
// limit it did not reach, and with none.
TEST(CommandLine, ARecordingStoppedByAFailureIsSavedAndExitsThree)
{
    if (!haveDisplay())
        GTEST_SKIP() << "needs the test X server (run through scripts/test)";
    if (!tarvo::test::haveProgram("pulseaudio"))
        GTEST_SKIP() << "needs pulseaudio for a sound server of the test's own";
    for (const QStringList& limit : {QStringList{"--seconds", "3600"}, QStringList{}}) {
        SCOPED_TRACE(limit.isEmpty() ? "no limit" : "an hour asked for");
        tarvo::test::PrivatePulseServer sound({"module-null-sink sink_name=out rate=48000"});
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert("PULSE_SERVER", QString::fromStdString(sound.address()));
        QTemporaryDir folder;
        const auto process = launchCapture(QStringList{"record", "--no-countdown", "--quality", "compatible", "--fps", "30",
                                              "--folder", folder.path()} + limit,
                                  environment);
        QByteArray out;
        for (int i = 0; i < 150 && !out.contains("正在录制"); ++i) {
            process->waitForReadyRead(100);
            out += process->readAllStandardOutput();
        }
        QThread::msleep(1500);
        sound.kill();
        CaptureRun run = finishCapture(*process);
        run.out.prepend(QString::fromUtf8(out));

        EXPECT_EQ(run.exitCode, 3) << run.err.toStdString() << run.out.toStdString();
        EXPECT_FALSE(run.err.trimmed().isEmpty()) << "the reason";
        const auto movies = moviesIn(folder.path());
        ASSERT_EQ(movies.size(), 1u);
        EXPECT_EQ(lastLine(run.out).toStdString(), movies.front().string());
        EXPECT_GT(tarvo::test::readIndex(movies.front()).durationSeconds, 1.0);
    }
}

namespace {

// Reads the process's standard output into `out` until it holds `text`; false after ~15 s.
bool readUntil(QProcess& process, QByteArray& out, const char* text)
{
    for (int i = 0; i < 150 && !out.contains(text); ++i) {
        process.waitForReadyRead(100);
        out += process.readAllStandardOutput();
    }
    return out.contains(text);
}

}  // namespace

// SIGUSR2 pauses and resumes, and says so; the paused time does not use up --seconds, and the
// file holds only what was recorded.
TEST(CommandLine, SigusrTwoPausesAndTheLimitCountsRecordedTime)
{
    if (!haveDisplay())
        GTEST_SKIP() << "needs the test X server (run through scripts/test)";
    QTemporaryDir folder;
    QElapsedTimer clock;
    clock.start();
    const auto process = launchCapture(kQuickRecording + QStringList{"--seconds", "3", "--folder", folder.path()});
    QByteArray out;
    ASSERT_TRUE(readUntil(*process, out, "正在录制")) << out.toStdString();
    QThread::msleep(1000);
    ::kill(static_cast<pid_t>(process->processId()), SIGUSR2);
    ASSERT_TRUE(readUntil(*process, out, "已暂停")) << out.toStdString();
    QThread::msleep(2500);
    ::kill(static_cast<pid_t>(process->processId()), SIGUSR2);
    ASSERT_TRUE(readUntil(*process, out, "继续录制")) << out.toStdString();
    CaptureRun run = finishCapture(*process);
    run.out.prepend(QString::fromUtf8(out));

    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString() << run.out.toStdString();
    // Each way one line; the pause's says where the clock stands.
    const QStringList pauses = run.out.split('\n').filter(QString::fromUtf8("已暂停"));
    ASSERT_EQ(pauses.size(), 1) << run.out.toStdString();
    EXPECT_TRUE(QRegularExpression(QString::fromUtf8("^已暂停 · \\d\\d:\\d\\d:\\d\\d$")).match(pauses.front()).hasMatch())
        << pauses.front().toStdString();
    EXPECT_EQ(run.out.split('\n').filter(QString::fromUtf8("继续录制")).size(), 1) << run.out.toStdString();
    EXPECT_GE(clock.elapsed(), 5500) << "three seconds recorded besides the pause";
    const auto movies = moviesIn(folder.path());
    ASSERT_EQ(movies.size(), 1u);
    EXPECT_NEAR(tarvo::test::readIndex(movies.front()).durationSeconds, 3.0, 0.05);
}

// A recorder killed while paused: the repair gives the file the length recorded before the
// pause, not the time it stood paused.
TEST(CommandLine, AKilledPausedRecordingIsRepairedToItsRecordedLength)
{
    if (!haveDisplay())
        GTEST_SKIP() << "needs the test X server (run through scripts/test)";
    QTemporaryDir folder;
    const auto process = launchCapture(kQuickRecording + QStringList{"--folder", folder.path()});
    QByteArray out;
    ASSERT_TRUE(readUntil(*process, out, "正在录制")) << out.toStdString();
    QElapsedTimer recorded;
    recorded.start();
    QThread::msleep(2000);
    ::kill(static_cast<pid_t>(process->processId()), SIGUSR2);
    const double pausedAfter = static_cast<double>(recorded.elapsed()) / 1000;
    ASSERT_TRUE(readUntil(*process, out, "已暂停")) << out.toStdString();
    QThread::msleep(3000);
    process->kill();
    finishCapture(*process);

    const auto movies = moviesIn(folder.path());
    ASSERT_EQ(movies.size(), 1u);
    const CaptureRun repaired = runCli({"repair", QString::fromStdString(movies.front().string())});
    EXPECT_EQ(repaired.exitCode, 0) << repaired.err.toStdString();
    // The recording's clock starts with its first picture, a moment after "正在录制".
    const double length = tarvo::test::readIndex(movies.front()).durationSeconds;
    EXPECT_LE(length, pausedAfter + 0.1);
    EXPECT_GE(length, pausedAfter - 0.6);
}
