// Recordings of a real Wayland desktop through its ScreenCast portal and PipeWire, made by the
// application as a user runs it, on the headless desktops scripts/test starts; read back from
// the saved files.

#include "WaylandDesktop.h"
#include "platform/ffmpeg/FFmpegServices.h"
#include "support/DesktopBed.h"
#include "support/MovieAnalysis.h"
#include "pulse/PulseServers.h"
#include "pulse/TonePlayer.h"
#include "support/MovieFile.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace fs = std::filesystem;
using tarvo::test::WaylandDesktop;

namespace {

constexpr uint32_t kBackground = 0x336699;  // the desktop's solid background

#define NEED_DESKTOP(variable)                                                      \
    const auto desktop = WaylandDesktop::fromVariable(variable);                    \
    if (!desktop)                                                                   \
        GTEST_SKIP() << (variable) << " is not set: run the tests with ./scripts/test";

using tarvo::test::Recording;
using tarvo::test::waitForOutput;

// The recordings here: H.264 at 30 fps.
class CommandLineRecording : public tarvo::test::BedRecording {
public:
    CommandLineRecording(const WaylandDesktop& desktop, const QString& settings)
        : BedRecording(desktop, settings,
                       {QStringLiteral("--quality"), QStringLiteral("compatible"), QStringLiteral("--fps"), QStringLiteral("30")})
    {
    }
};

bool isGnome(const WaylandDesktop& desktop)
{
    return desktop.environment().value(QStringLiteral("XDG_CURRENT_DESKTOP")) == QStringLiteral("GNOME");
}

// A settings folder in `work` for tarvo-capture on the desktop. GNOME's chooser needs a
// person: there the restore token scripts/test seeded for its screen is used instead.
QString settingsFor(const WaylandDesktop& desktop, const QTemporaryDir& work)
{
    const QString settings = work.filePath(QStringLiteral("settings"));
    if (isGnome(desktop))
        tarvo::test::DesktopBed::writeRestoreToken(settings, tarvo::test::DesktopBed::seededToken());
    return settings;
}

// A terminal window running `script`, at the top left where the desktop lets it be placed
// (sway); the desktop's background stays visible beside it.
std::unique_ptr<QProcess> startTerminal(const WaylandDesktop& desktop, const QString& script)
{
    if (!isGnome(desktop))
        desktop.run(QStringLiteral("swaymsg"),
                    {QStringLiteral("for_window [app_id=\"tarvo-test\"] floating enable, resize set 640 360, move position 0 0")});
    return desktop.start(QStringLiteral("foot"),
                         {QStringLiteral("--app-id=tarvo-test"), QStringLiteral("sh"), QStringLiteral("-c"), script});
}

// A terminal that prints a new line every 40 ms and writes how many it printed to `counter`,
// replacing it by a rename so that a reader never meets it emptied for rewriting. With a
// `wireLog`, the terminal logs its Wayland requests there (WAYLAND_DEBUG), each picture it hands
// to the desktop among them.
std::unique_ptr<QProcess> startChangingTerminal(const WaylandDesktop& desktop, const QString& counter,
                                                const QString& wireLog = {})
{
    const QString script =
        QStringLiteral("i=0; while :; do i=$((i+1)); echo $i > '%1.new'; mv '%1.new' '%1'; echo \"line $i\"; sleep 0.04; done")
            .arg(counter);
    std::unique_ptr<QProcess> terminal;
    if (wireLog.isEmpty()) {
        terminal = startTerminal(desktop, script);
    } else {
        desktop.run(QStringLiteral("swaymsg"),
                    {QStringLiteral("for_window [app_id=\"tarvo-test\"] floating enable, resize set 640 360, move position 0 0")});
        terminal = desktop.start(QStringLiteral("sh"),
                                 {QStringLiteral("-c"), QStringLiteral("WAYLAND_DEBUG=1 exec foot --app-id=tarvo-test sh -c \"$0\" 2>'%1'").arg(wireLog),
                                  script});
    }
    QThread::msleep(1500);  // mapped and printing
    return terminal;
}

// The wall clock as libwayland stamps its log lines: microseconds, wrapping at 2^32.
uint32_t wireLogNow() { return static_cast<uint32_t>(QDateTime::currentMSecsSinceEpoch() * 1000); }

// The pictures a client logged in `wireLog` handing to the desktop between two wireLogNow()s.
int picturesHandedOver(const QString& wireLog, uint32_t from, uint32_t to)
{
    QFile file(wireLog);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    static const QRegularExpression commit(QStringLiteral(R"(^\[\s*(\d+)\.(\d{3})\]\s+->\s+wl_surface@\d+\.commit\(\))"));
    int count = 0;
    while (!file.atEnd()) {
        const auto match = commit.match(QString::fromUtf8(file.readLine()));
        if (!match.hasMatch())
            continue;
        const auto at = static_cast<uint32_t>(match.captured(1).toULongLong() * 1000 + match.captured(2).toUInt());
        if (static_cast<uint32_t>(at - from) <= static_cast<uint32_t>(to - from))
            ++count;
    }
    return count;
}

int readCounter(const QString& counter)
{
    QFile file(counter);
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toInt() : -1;
}

bool near(uint32_t rgb, uint32_t expected, int tolerance = 14)
{
    for (int shift : {0, 8, 16}) {
        const int a = static_cast<int>((rgb >> shift) & 0xff);
        const int b = static_cast<int>((expected >> shift) & 0xff);
        if (std::abs(a - b) > tolerance)
            return false;
    }
    return true;
}

}  // namespace

TEST(PortalRecording, RecordsAChangingTerminalWithItsChangesAndTimes)
{
    NEED_DESKTOP("TARVO_WAYLAND_BED");
    QTemporaryDir work;
    const QString counter = work.filePath(QStringLiteral("counter"));
    const QString wireLog = work.filePath(QStringLiteral("foot-wayland.log"));
    auto terminal = startChangingTerminal(*desktop, counter, wireLog);

    CommandLineRecording recording(*desktop, work.filePath(QStringLiteral("settings")));
    auto process = recording.start({QStringLiteral("--seconds"), QStringLiteral("4")});
    QByteArray seen;
    ASSERT_TRUE(waitForOutput(*process, QStringLiteral("正在录制"), seen));
    const int linesAtStart = readCounter(counter);
    const uint32_t wireAtStart = wireLogNow();
    Recording result = recording.finish(*process);
    const int linesAtEnd = readCounter(counter);
    const int handedOver = picturesHandedOver(wireLog, wireAtStart, wireLogNow());
    tarvo::test::stopProcess(*terminal);

    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    ASSERT_TRUE(result.file) << "no file saved";

    int pictures = 0;
    double lastTime = 0;
    std::vector<double> firstTimes;
    std::optional<double> firstTerminalLevel;
    double lastTerminalLevel = 0;
    bool terminalChanged = false;
    tarvo::test::forEachPicture(*result.file, [&](double seconds, const tarvo::PixelBuffer& picture) {
        ++pictures;
        lastTime = seconds;
        if (firstTimes.size() < 2)
            firstTimes.push_back(seconds);
        ASSERT_EQ(picture.width(), 1280);
        ASSERT_EQ(picture.height(), 720);
        // The background beside the terminal, not black.
        EXPECT_TRUE(near(tarvo::test::rgbAt(picture, 1000, 600), kBackground))
            << std::hex << tarvo::test::rgbAt(picture, 1000, 600) << " at " << seconds << " s";
        // The terminal's text: light on dark, and moving from picture to picture.
        const double level = tarvo::test::meanLevel(picture, 0, 0, 320, 340);
        if (!firstTerminalLevel)
            firstTerminalLevel = level;
        terminalChanged = terminalChanged || level != lastTerminalLevel;
        lastTerminalLevel = level;
    });
    EXPECT_TRUE(terminalChanged);
    // One picture per capture time: the picture kept from before the start and the desktop's
    // next one, taken at the start too, are not two pictures a tick apart.
    ASSERT_EQ(firstTimes.size(), 2u);
    EXPECT_GT(firstTimes[1] - firstTimes[0], 0.005) << "the first picture lasts " << firstTimes[1] - firstTimes[0] << " s";
    ASSERT_TRUE(firstTerminalLevel);
    EXPECT_GT(*firstTerminalLevel, 5.0) << "the terminal's text is not in the picture";

    // One picture per change the terminal showed (the desktop's cap is 30 a second, the
    // terminal changes about 23 times). A starved terminal shows several lines in one picture:
    // the changes are the pictures it handed to the desktop, as its own log counts them. The
    // desktop may still merge a few, and the recorder may drop pictures it cannot encode in
    // time, which its saved notice counts.
    ASSERT_GE(handedOver, 0) << "the terminal wrote no log";
    const int changes = std::min(linesAtEnd - linesAtStart, handedOver);
    const QRegularExpression droppedCount(QStringLiteral("（(\\d+) 帧丢弃"));
    const auto dropped = droppedCount.match(result.out);
    const int droppedPictures = dropped.hasMatch() ? dropped.captured(1).toInt() : 0;
    std::printf("%d lines printed, %d pictures handed over, %d in the file, %d dropped\n", linesAtEnd - linesAtStart,
                handedOver, pictures, droppedPictures);
    EXPECT_GE(pictures + droppedPictures, changes * 7 / 10) << changes << " changes; " << result.out.toStdString();
    EXPECT_LE(pictures, changes + 10) << changes << " changes";

    // The limit stops the recording once its clock has reached 4 s, a tick or a busy moment
    // later: the file is as long as the clock was then, and its last picture starts inside it.
    const double duration = tarvo::test::readIndex(*result.file).durationSeconds;
    std::printf("%d pictures, the last at %.5f s of %.5f s\n", pictures, lastTime, duration);
    EXPECT_NEAR(duration, 4.0, 0.4);
    EXPECT_LT(lastTime, duration);
}

TEST(PortalRecording, TheDialogRunsOnceAndADeclinedOneSavesNothing)
{
    NEED_DESKTOP("TARVO_WAYLAND_BED");
    QTemporaryDir settings;
    // A changing screen: this desktop sends no picture of a screen that stays still.
    auto terminal = startChangingTerminal(*desktop, settings.filePath(QStringLiteral("counter")));
    const int dialogsBefore = desktop->dialogCount();
    for (int run = 0; run < 2; ++run) {
        CommandLineRecording recording(*desktop, settings.path());
        const Recording result = recording.run({QStringLiteral("--seconds"), QStringLiteral("1"), QStringLiteral("--no-audio")});
        EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
        EXPECT_TRUE(result.file) << "run " << run;
    }
    EXPECT_EQ(desktop->dialogCount(), dialogsBefore + 1) << "the second recording asked again";

    // Nothing remembered, and the user says no.
    QTemporaryDir fresh;
    desktop->setDeclining(true);
    CommandLineRecording declined(*desktop, fresh.path());
    const Recording result = declined.run({QStringLiteral("--seconds"), QStringLiteral("1"), QStringLiteral("--no-audio")});
    desktop->setDeclining(false);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.err.contains(QStringLiteral("已取消"))) << result.err.toStdString();
    EXPECT_FALSE(result.out.contains(QStringLiteral("正在录制"))) << result.out.toStdString();
    EXPECT_TRUE(QDir(declined.output()).isEmpty()) << "a declined recording left a file";
}

TEST(PortalWindow, OpensNativelyOnWayland)
{
    NEED_DESKTOP("TARVO_WAYLAND_BED");
    QTemporaryDir settings;
    QProcessEnvironment environment = desktop->environment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), settings.path());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
    QProcess application;
    application.setProcessEnvironment(environment);
    application.start(QStringLiteral(TARVO_CAPTURE_EXE), {});
    ASSERT_TRUE(application.waitForStarted());

    // The window covers most of the screen (the desktop tiles it); its own pale surface, not
    // the background, is in the middle. Screenshots until it shows: a loaded machine starts
    // the program in seconds.
    const QString shot = QStringLiteral(TARVO_SCREENSHOT_DIR "/wayland-window.png");
    QDir().mkpath(QStringLiteral(TARVO_SCREENSHOT_DIR));
    const auto backgroundShare = [&] {
        const QImage image(shot);
        int background = 0;
        int samples = 0;
        for (int y = 60; y < image.height(); y += 60)
            for (int x = 60; x < image.width(); x += 60, ++samples)
                background += near(image.pixel(x, y) & 0xffffff, kBackground) ? 1 : 0;
        return samples == 0 ? 1.0 : static_cast<double>(background) / samples;
    };
    double share = 1.0;
    for (int attempt = 0; attempt < 15 && share >= 0.25; ++attempt) {
        QThread::msleep(1000);
        ASSERT_EQ(application.state(), QProcess::Running) << application.readAllStandardError().toStdString();
        ASSERT_EQ(desktop->run(QStringLiteral("grim"), {shot}), 0);
        share = backgroundShare();
    }
    tarvo::test::stopProcess(application);
    // Qt's X11 tray has nothing to wait for on Wayland, and says so on every start when asked.
    const QString errors = QString::fromUtf8(application.readAllStandardError());
    EXPECT_FALSE(errors.contains(QStringLiteral("QObject::connect"))) << errors.toStdString();
    EXPECT_LT(share, 0.25) << "no window on the screen; see " << shot.toStdString() << "; " << errors.toStdString();
}

TEST(XwaylandCapture, RefusesTheWholeScreenButListsIt)
{
    NEED_DESKTOP("TARVO_XWAYLAND_BED");
    ASSERT_FALSE(desktop->environment().value(QStringLiteral("DISPLAY")).isEmpty());
    QTemporaryDir settings;
    CommandLineRecording recording(*desktop, settings.path());
    const Recording refused =
        recording.run({QStringLiteral("--backend"), QStringLiteral("x11"), QStringLiteral("--seconds"), QStringLiteral("1"),
                       QStringLiteral("--no-audio")});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(refused.err.contains(QStringLiteral("画面会是黑的"))) << refused.err.toStdString();
    EXPECT_FALSE(refused.file);
}

// Changes, then a screen that stands still: its last picture stays in the file to the stop.
TEST(PortalRecording, AScreenThatStopsChangingKeepsItsLastPictureToTheEnd)
{
    NEED_DESKTOP("TARVO_WAYLAND_BED");
    QTemporaryDir work;
    CommandLineRecording recording(*desktop, work.filePath(QStringLiteral("settings")));
    auto process = recording.start(
        {QStringLiteral("--seconds"), QStringLiteral("4"), QStringLiteral("--no-cursor"), QStringLiteral("--no-audio")});
    QByteArray seen;
    ASSERT_TRUE(waitForOutput(*process, QStringLiteral("正在录制"), seen));
    // Dark lines of text, then the window filled with light blocks, then nothing changes.
    auto terminal = startTerminal(*desktop, QStringLiteral("for i in $(seq 15); do echo \"line $i\"; sleep 0.04; done; "
                                                           "for i in $(seq 40); do echo '%1'; done; sleep 60")
                                                .arg(QString(70, QChar(0x2588))));
    const Recording result = recording.finish(*process);
    tarvo::test::stopProcess(*terminal);
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    ASSERT_TRUE(result.file) << "no file saved";

    bool sawText = false;
    double lastTime = 0;
    double lastLevel = 0;
    tarvo::test::forEachPicture(*result.file, [&](double seconds, const tarvo::PixelBuffer& picture) {
        lastTime = seconds;
        // Inside the terminal, which floats in the middle of the screen.
        lastLevel = tarvo::test::meanLevel(picture, 320, 140, 400, 400);
        sawText = sawText || lastLevel < 60;
        EXPECT_TRUE(near(tarvo::test::rgbAt(picture, 1000, 600), kBackground)) << seconds << " s";
    });
    EXPECT_TRUE(sawText) << "the changes before the still part are not in the file";
    EXPECT_GT(lastLevel, 150) << "the last picture is not the screen as it stood still";
    // The still picture lasts to the stop (a variable-rate file need not repeat it).
    const double duration = tarvo::test::readIndex(*result.file).durationSeconds;
    EXPECT_NEAR(duration, 4.0, 0.1);
    EXPECT_LT(lastTime, duration);
}

// The tests that hold on every desktop with a ScreenCast portal, run on sway and on GNOME.
class PortalRecordingOnEachDesktop : public ::testing::TestWithParam<const char*> {
protected:
    // A screenshot of the whole desktop, kept in the build folder under `name`.
    static QImage screenshot(const WaylandDesktop& desktop, const QString& name)
    {
        const QString shot = QStringLiteral(TARVO_SCREENSHOT_DIR "/%1-%2.png")
                                 .arg(isGnome(desktop) ? QStringLiteral("gnome") : QStringLiteral("wayland"), name);
        QDir().mkpath(QStringLiteral(TARVO_SCREENSHOT_DIR));
        if (!tarvo::test::DesktopBed(desktop.folder()).screenshot(shot))
            return {};
        return QImage(shot).convertToFormat(QImage::Format_RGB32);
    }
};

INSTANTIATE_TEST_SUITE_P(Desktops, PortalRecordingOnEachDesktop,
                         ::testing::Values("TARVO_WAYLAND_BED", "TARVO_GNOME_BED"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param) == "TARVO_GNOME_BED" ? std::string("gnome")
                                                                                 : std::string("sway");
                         });

// What the portal is asked: the kind of source the user chose and the pointer as set, from
// the modes this portal offers (hidden 1, embedded 2). sway records its whole screen even when
// asked for a window, so there the request is what shows window mode.
TEST_P(PortalRecordingOnEachDesktop, AsksForTheChosenSourceAndPointer)
{
    NEED_DESKTOP(GetParam());
    QTemporaryDir work;
    auto terminal = startChangingTerminal(*desktop, work.filePath(QStringLiteral("counter")));
    struct Case {
        const char* name;
        QStringList arguments;
        int types;
        int cursorMode;
    };
    const Case cases[] = {
        {"screen with pointer", {}, 1, 2},
        {"screen without pointer", {QStringLiteral("--no-cursor")}, 1, 1},
        {"window", {QStringLiteral("--window"), QStringLiteral("1")}, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // GNOME's window chooser needs a person (GnomePortal's window test answers it).
        if (c.types == 2 && isGnome(*desktop))
            continue;
        auto monitor = desktop->start(
            QStringLiteral("dbus-monitor"),
            {QStringLiteral("--session"),
             QStringLiteral("type='method_call',interface='org.freedesktop.portal.ScreenCast',member='SelectSources'")});
        QThread::msleep(300);
        QTemporaryDir settings;
        CommandLineRecording recording(*desktop, settingsFor(*desktop, settings));
        QStringList arguments = c.arguments;
        arguments << QStringLiteral("--seconds") << QStringLiteral("1") << QStringLiteral("--no-audio");
        const Recording result = recording.run(arguments);
        EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
        QThread::msleep(200);
        tarvo::test::stopProcess(*monitor);
        const QString request = QString::fromUtf8(monitor->readAllStandardOutput()).simplified();
        EXPECT_TRUE(request.contains(QStringLiteral("string \"types\" variant uint32 %1").arg(c.types))) << request.toStdString();
        EXPECT_TRUE(request.contains(QStringLiteral("string \"cursor_mode\" variant uint32 %1").arg(c.cursorMode)))
            << request.toStdString();
        EXPECT_TRUE(request.contains(QStringLiteral("string \"persist_mode\" variant uint32 2"))) << request.toStdString();
    }
}

// A screen that does not change: sway sends no picture of it at all, not even a first one;
// GNOME sends one. The file shows the screen as a screenshot taken before shows it, from the
// start to the stop.
TEST_P(PortalRecordingOnEachDesktop, AStillScreenGivesItsPictureForTheWholeLength)
{
    NEED_DESKTOP(GetParam());
    QThread::msleep(1000);  // what earlier tests left on the screen has gone
    QTemporaryDir work;
    const QImage screen = screenshot(*desktop, QStringLiteral("still-screen"));
    ASSERT_FALSE(screen.isNull());
    CommandLineRecording recording(*desktop, settingsFor(*desktop, work));
    const Recording result = recording.run(
        {QStringLiteral("--seconds"), QStringLiteral("3"), QStringLiteral("--no-cursor"), QStringLiteral("--no-audio")});
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    ASSERT_TRUE(result.file) << "no file saved";

    int pictures = 0;
    std::optional<double> firstTime;
    tarvo::test::forEachPicture(*result.file, [&](double seconds, const tarvo::PixelBuffer& picture) {
        ++pictures;
        if (!firstTime)
            firstTime = seconds;
        ASSERT_EQ(picture.width(), screen.width());
        ASSERT_EQ(picture.height(), screen.height());
        const int w = picture.width();
        const int h = picture.height();
        for (const auto& [x, y] : {std::pair{w / 2, h / 2}, std::pair{w - 10, h - 10}, std::pair{10, h - 10}}) {
            const uint32_t expected = screen.pixel(x, y) & 0xffffff;
            EXPECT_TRUE(near(tarvo::test::rgbAt(picture, x, y), expected))
                << std::hex << tarvo::test::rgbAt(picture, x, y) << " instead of " << expected << " at " << std::dec
                << x << "," << y << ", " << seconds << " s";
        }
    });
    // The still picture reaches the writer again and again (idle frames), which encodes it
    // anew now and then for the file's crash safety: more than the first and the held last.
    EXPECT_GE(pictures, 3);
    ASSERT_TRUE(firstTime);
    EXPECT_NEAR(*firstTime, 0.0, 1e-6);
    // The clock's length: the recording ran 3 s; a frame or two of slack at 30 fps.
    EXPECT_NEAR(tarvo::test::readIndex(*result.file).durationSeconds, 3.0, 0.07);
}

// A tone already playing when a still screen's recording starts: the screen's first picture
// comes or is copied a moment after the start (sway sends none), and the file still has the
// sound from its first picture on.
TEST_P(PortalRecordingOnEachDesktop, AStillScreensRecordingHasSoundFromItsFirstPicture)
{
    NEED_DESKTOP(GetParam());
    if (const auto missing = tarvo::test::sharedServerMissing())
        GTEST_SKIP() << *missing;
    QThread::msleep(1000);  // what earlier tests left on the screen has gone
    QTemporaryDir work;
    // Little buffered, and the null sink's 2 s rendered ahead thrown away: the tone reaches a
    // recording at once (see playLowLatency in tests/capture).
    const tarvo::test::TonePlayer player(std::chrono::milliseconds(20));
    ASSERT_EQ(std::system("pactl suspend-sink @DEFAULT_SINK@ 1 && pactl suspend-sink @DEFAULT_SINK@ 0"), 0);

    CommandLineRecording recording(*desktop, settingsFor(*desktop, work));
    const auto launched = tarvo::test::TonePlayer::Clock::now();
    auto process = recording.start({QStringLiteral("--seconds"), QStringLiteral("2"), QStringLiteral("--no-cursor")});
    QByteArray seen;
    ASSERT_TRUE(waitForOutput(*process, QStringLiteral("正在录制"), seen));
    const auto recordingSeen = tarvo::test::TonePlayer::Clock::now();  // the first picture is older
    const Recording result = recording.finish(*process);
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    ASSERT_TRUE(result.file) << "no file saved";

    const tarvo::test::Sound sound = tarvo::test::readSound(*result.file);
    const auto loud = std::find_if(sound.left.begin(), sound.left.end(), [](float v) { return std::abs(v) > 0.25f; });
    ASSERT_NE(loud, sound.left.end()) << "the tone was not recorded";
    const double firstSound = sound.timeOf(static_cast<std::size_t>(loud - sound.left.begin()));
    // The sink plays silence where the test's player ran dry on a busy machine: the file may
    // lack as much at its start, and no more.
    const auto heardBy = recordingSeen + std::chrono::milliseconds(static_cast<int64_t>(firstSound * 1000));
    const double playerLost = std::chrono::duration<double>(player.silenceBetween(launched, heardBy)).count();
    std::printf("first sound at %.3f s; %s\n", firstSound, player.lossBetween(launched, heardBy).c_str());
    // What was heard while the first picture was awaited belongs to the file (on PipeWire's
    // sound server, which delivers sound at once, a quarter of a second of it was lost).
    EXPECT_LT(firstSound, 0.08 + playerLost) << "silent at its start; " << player.lossBetween(launched, heardBy);
}

// The portal shares the whole output; a region is cut from it. A screenshot of the still
// screen taken before says what each of its pixels must be.
TEST_P(PortalRecordingOnEachDesktop, ARegionIsCutFromTheSharedOutput)
{
    NEED_DESKTOP(GetParam());
    QTemporaryDir work;
    auto terminal = startTerminal(*desktop, QStringLiteral("sleep 60"));
    QThread::msleep(1500);  // mapped
    const QImage screen = screenshot(*desktop, QStringLiteral("region-screen"));
    ASSERT_FALSE(screen.isNull());
    // Below GNOME's top bar (its clock changes), over the terminal's corner on both desktops.
    const QRect region(160, 60, 320, 240);
    CommandLineRecording recording(*desktop, settingsFor(*desktop, work));
    const Recording result = recording.run({QStringLiteral("--seconds"), QStringLiteral("2"), QStringLiteral("--no-cursor"),
                                            QStringLiteral("--no-audio"), QStringLiteral("--region"),
                                            QStringLiteral("160,60,320x240")});
    tarvo::test::stopProcess(*terminal);
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    ASSERT_TRUE(result.file) << "no file saved";

    int pictures = 0;
    std::set<uint32_t> colours;  // of the screenshot where it is compared: not all one colour
    tarvo::test::forEachPicture(*result.file, [&](double seconds, const tarvo::PixelBuffer& picture) {
        ++pictures;
        ASSERT_EQ(picture.width(), region.width());
        ASSERT_EQ(picture.height(), region.height());
        for (int y = 8; y < region.height(); y += 24)
            for (int x = 8; x < region.width(); x += 24) {
                const uint32_t expected = screen.pixel(region.x() + x, region.y() + y) & 0xffffff;
                colours.insert(expected);
                EXPECT_TRUE(near(tarvo::test::rgbAt(picture, x, y), expected))
                    << std::hex << tarvo::test::rgbAt(picture, x, y) << " instead of " << expected << " at " << std::dec
                    << x << "," << y << ", " << seconds << " s";
            }
    });
    EXPECT_GE(pictures, 1);
    EXPECT_GE(colours.size(), 2u) << "the region showed one colour only: it proves nothing";
}

// The pointer on a scaled output: drawn where it is (its hotspot, the arrow's tip, within 2
// pixels of the place it was moved to, in the output's pixels) and at the output's scale (its
// image 1.5 and 2 times as tall as at 100 %). That the switch leaves it out cannot be shown
// here: sway's headless output draws the pointer into the picture itself (grim's copies without
// it show it too); what the portal is asked is checked above.
TEST(PortalRecording, ThePointerIsWhereItIsAndAtTheOutputsScale)
{
    NEED_DESKTOP("TARVO_WAYLAND_BED");
    struct Case {
        const char* scale;
        QSize points;  // the output in points
        QPoint at;     // where the pointer goes, in points
        QPoint pixels; // that place in the output's pixels
    };
    const Case cases[] = {
        {"1", {1280, 720}, {400, 300}, {400, 300}},
        {"2", {640, 360}, {200, 150}, {400, 300}},
        {"1.5", {853, 480}, {300, 200}, {450, 300}},
    };
    std::map<std::string, int> heights;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("scale ") + c.scale);
        const tarvo::test::OwnWaylandDesktop own;
        ASSERT_TRUE(own.desktop()) << own.log();
        WaylandDesktop scaled = *own.desktop();
        ASSERT_EQ(scaled.run(QStringLiteral("swaymsg"),
                             {QStringLiteral("output"), QStringLiteral("HEADLESS-1"), QStringLiteral("scale"),
                              QString::fromLatin1(c.scale)}),
                  0);
        scaled.setVariable(QStringLiteral("VPOINTER_EXTENT"),
                           QStringLiteral("%1x%2").arg(c.points.width()).arg(c.points.height()));
        // Kept alive: a desktop without a pointer device shows no pointer.
        auto pointer = scaled.start(QStringLiteral(TARVO_VPOINTER),
                                    {QString::number(c.at.x()), QString::number(c.at.y()), QStringLiteral("0")});
        QThread::msleep(500);
        {
            QTemporaryDir work;
            CommandLineRecording recording(scaled, work.filePath(QStringLiteral("settings")));
            const Recording result =
                recording.run({QStringLiteral("--seconds"), QStringLiteral("1"), QStringLiteral("--no-audio")});
            ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
            ASSERT_TRUE(result.file) << "no file saved";
            // What is not the background, in the last picture.
            QRect drawn;
            tarvo::test::forEachPicture(*result.file, [&](double, const tarvo::PixelBuffer& picture) {
                ASSERT_EQ(picture.width(), 1280);
                drawn = QRect();
                for (int y = 0; y < picture.height(); ++y)
                    for (int x = 0; x < picture.width(); ++x)
                        if (!near(tarvo::test::rgbAt(picture, x, y), kBackground, 40))
                            drawn |= QRect(x, y, 1, 1);
            });
            ASSERT_FALSE(drawn.isNull()) << "no pointer in the picture";
            EXPECT_LE(std::abs(drawn.left() - c.pixels.x()), 2) << "the tip at " << drawn.x() << "," << drawn.y();
            EXPECT_LE(std::abs(drawn.top() - c.pixels.y()), 2) << "the tip at " << drawn.x() << "," << drawn.y();
            heights[c.scale] = drawn.height();
        }
        tarvo::test::stopProcess(*pointer);
    }
    ASSERT_EQ(heights.size(), 3u);
    EXPECT_NEAR(heights["2"], 2.0 * heights["1"], 2) << "the pointer's image at 200 %";
    EXPECT_NEAR(heights["1.5"], 1.5 * heights["1"], 2) << "the pointer's image at 150 %";
}

// The desktop's own backend started again by D-Bus activation, ready for the tests after one
// that killed it (a program that meets it still starting waits seconds for its first answer).
void restartPortalBackend(const WaylandDesktop& desktop)
{
    desktop.run(QStringLiteral("gdbus"),
                {QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"),
                 QStringLiteral("org.freedesktop.impl.portal.desktop.wlr"), QStringLiteral("--object-path"),
                 QStringLiteral("/org/freedesktop/portal/desktop"), QStringLiteral("--method"),
                 QStringLiteral("org.freedesktop.DBus.Peer.Ping")});
}

// Last of all (a suite of its own, after the others): it takes the portal's backend away, and
// starts it again at its end.
class PortalBackendLoss : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Sway, PortalBackendLoss, ::testing::Values("TARVO_WAYLAND_BED"));

TEST_P(PortalBackendLoss, SavesWithTheFailureNoticeWhenThePortalBackendDies)
{
    NEED_DESKTOP(GetParam());
    QTemporaryDir work;
    auto terminal = startChangingTerminal(*desktop, work.filePath(QStringLiteral("counter")));
    CommandLineRecording recording(*desktop, work.filePath(QStringLiteral("settings")));
    auto process = recording.start({QStringLiteral("--no-audio")});
    QByteArray seen;
    ASSERT_TRUE(waitForOutput(*process, QStringLiteral("正在录制"), seen));
    QThread::msleep(1500);

    const int backend = desktop->portalBackendPid();
    ASSERT_GT(backend, 0);
    QElapsedTimer sinceKill;
    ::kill(backend, SIGKILL);
    sinceKill.start();
    ASSERT_TRUE(waitForOutput(*process, QStringLiteral("已保存"), seen, 10000)) << seen.toStdString();
    const qint64 savedAfterMs = sinceKill.elapsed();
    Recording result = recording.finish(*process, 20000);
    tarvo::test::stopProcess(*terminal);
    restartPortalBackend(*desktop);

    // Noticed within 2 s; saving a few seconds of video adds little (a loaded machine more).
    EXPECT_LT(savedAfterMs, 2000 + 1000);
    // Saved, but stopped before the end it asked for.
    EXPECT_EQ(result.exitCode, 3) << result.err.toStdString();
    EXPECT_TRUE(result.err.contains(QStringLiteral("录制已中断"))) << result.err.toStdString();
    EXPECT_TRUE(result.err.contains(QStringLiteral("屏幕画面来源已停止"))) << result.err.toStdString();
    ASSERT_TRUE(result.file);
    int pictures = 0;
    tarvo::test::forEachPicture(*result.file, [&](double, const tarvo::PixelBuffer&) { ++pictures; });
    EXPECT_GT(pictures, 10);
}
