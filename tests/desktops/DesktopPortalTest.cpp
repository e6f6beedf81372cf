// Recordings and global shortcuts on the headless GNOME and KDE Plasma desktops scripts/test
// starts (tests/desktops/), through their own portals, as a user meets them there: the files
// are read back, the desktops' choosers answered with pointer clicks and keys pressed from
// outside.

#include "support/DesktopBed.h"
#include "support/MovieAnalysis.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>

#include <gtest/gtest.h>

#include <QImage>
#include <QSettings>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

namespace fs = std::filesystem;
using tarvo::test::DesktopBed;

namespace {

#define NEED_BED(variable)                                                      \
    const auto bed = DesktopBed::fromVariable(variable);                        \
    if (!bed)                                                                   \
        GTEST_SKIP() << variable " is not set: run the tests with ./scripts/test";

using tarvo::test::Recording;
using tarvo::test::waitForOutput;

// The recordings here: silent, at 30 fps.
class BedRecording : public tarvo::test::BedRecording {
public:
    BedRecording(const DesktopBed& bed, const QString& settings)
        : tarvo::test::BedRecording(bed, settings, {QStringLiteral("--no-audio"), QStringLiteral("--fps"), QStringLiteral("30")})
    {
    }
};

bool near(uint32_t rgb, uint32_t expected, int tolerance = 14)
{
    for (int shift : {0, 8, 16})
        if (std::abs(static_cast<int>((rgb >> shift) & 0xff) - static_cast<int>((expected >> shift) & 0xff)) > tolerance)
            return false;
    return true;
}

// gnome-shell starts in its overview; a click on the desktop leaves it, so that the chooser
// opens where the clicks expect it.
void leaveOverview(const DesktopBed& bed) { ASSERT_TRUE(bed.mutterInput({QStringLiteral("move:1700,900"), QStringLiteral("click")})); }

// A screenshot of the desktop while its chooser is up, kept in the build folder.
QString chooserShot(const DesktopBed& bed, const char* name)
{
    const QString shot = QStringLiteral(TARVO_SCREENSHOT_DIR "/%1.png").arg(QString::fromUtf8(name));
    QDir().mkpath(QStringLiteral(TARVO_SCREENSHOT_DIR));
    bed.screenshot(shot);
    return shot;
}

// Places on GNOME's chooser (gnome-shell 43 at 1920×1080): its one entry (the screen or the
// window), its Share button and its Cancel button, both in its title bar.
const QString kChooserEntry = QStringLiteral("move:960,582");
const QString kChooserShare = QStringLiteral("move:1170,428");
const QString kChooserCancel = QStringLiteral("move:750,428");

}  // namespace

// GNOME's portal shares the window as the whole screen's size with the window's place in it
// given beside each picture: the file is the window alone, at its own size, and all of it.
TEST(GnomePortal, RecordsASingleWindowAloneAtItsOwnSize)
{
    NEED_BED("TARVO_GNOME_BED");
    constexpr uint32_t kWindowColour = 0xc02040;
    // A terminal without decorations: its surface is the window, all of it one colour (but the
    // text cursor at its top left).
    auto window = bed->start(QStringLiteral("foot"),
                             {QStringLiteral("--app-id=tarvo-window"), QStringLiteral("-o"), QStringLiteral("csd.preferred=none"),
                              QStringLiteral("-o"), QStringLiteral("colors.background=c02040"),
                              QStringLiteral("--window-size-pixels=640x360"), QStringLiteral("sleep"), QStringLiteral("60")});
    QThread::msleep(1500);
    leaveOverview(*bed);

    QTemporaryDir settings;
    BedRecording recording(*bed, settings.path());
    auto process = recording.start({QStringLiteral("--window"), QStringLiteral("1"), QStringLiteral("--seconds"),
                                    QStringLiteral("2"), QStringLiteral("--no-cursor")});
    QThread::msleep(3000);  // the chooser is up
    const QString shot = chooserShot(*bed, "gnome-window-chooser");
    ASSERT_TRUE(bed->mutterInput({kChooserEntry, QStringLiteral("click"), kChooserShare, QStringLiteral("click")}));
    const Recording result = recording.finish(*process);
    tarvo::test::stopBedProcess(*window);
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString() << " (see " << shot.toStdString() << ")";
    ASSERT_TRUE(result.file) << "no file saved";

    int pictures = 0;
    tarvo::test::forEachPicture(*result.file, [&](double seconds, const tarvo::PixelBuffer& picture) {
        ++pictures;
        ASSERT_EQ(picture.width(), 640);
        ASSERT_EQ(picture.height(), 360);
        for (const auto& [x, y] : {std::pair{300, 8}, std::pair{630, 8}, std::pair{320, 180}, std::pair{8, 350},
                                   std::pair{630, 350}})
            EXPECT_TRUE(near(tarvo::test::rgbAt(picture, x, y), kWindowColour))
                << std::hex << tarvo::test::rgbAt(picture, x, y) << " at " << std::dec << x << "," << y << ", "
                << seconds << " s";
    });
    EXPECT_GE(pictures, 1);
}

// The restore token scripts/test seeded for GNOME's screen: no chooser, the screen at once.
TEST(GnomePortal, RecordsTheScreenWithTheRestoreTokenAndNoChooser)
{
    NEED_BED("TARVO_GNOME_BED");
    if (DesktopBed::seededToken().isEmpty())
        GTEST_SKIP() << "no restore token was seeded";
    QTemporaryDir settings;
    DesktopBed::writeRestoreToken(settings.path(), DesktopBed::seededToken());
    BedRecording recording(*bed, settings.path());
    auto process = recording.start({QStringLiteral("--seconds"), QStringLiteral("2")});
    const Recording result = recording.finish(*process, 30000);
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    ASSERT_TRUE(result.file) << "no file saved";
    int pictures = 0;
    tarvo::test::forEachPicture(*result.file, [&](double, const tarvo::PixelBuffer& picture) {
        ++pictures;
        ASSERT_EQ(picture.width(), 1920);
        ASSERT_EQ(picture.height(), 1080);
        // gnome-shell's top bar is black; the screen below it is not.
        EXPECT_LT(tarvo::test::meanLevel(picture, 800, 2, 300, 10), 60);
        EXPECT_GT(tarvo::test::meanLevel(picture, 1500, 800, 300, 200), 30);
    });
    EXPECT_GE(pictures, 1);
}

// Nothing remembered: GNOME's chooser asks once, the screen chosen there is recorded and its
// restore token kept, and the next recording with these settings starts without a dialog
// (one would wait for a click that never comes).
TEST(GnomePortal, AsksOnceAndRecordsWithTheTokenItGaveAfterwards)
{
    NEED_BED("TARVO_GNOME_BED");
    leaveOverview(*bed);
    QTemporaryDir settings;
    BedRecording recording(*bed, settings.path());
    auto asked = recording.start({QStringLiteral("--seconds"), QStringLiteral("1")});
    QThread::msleep(3000);  // the chooser is up
    const QString shot = chooserShot(*bed, "gnome-screen-chooser");
    ASSERT_TRUE(bed->mutterInput({kChooserEntry, QStringLiteral("click"), kChooserShare, QStringLiteral("click")}));
    const Recording first = recording.finish(*asked);
    ASSERT_EQ(first.exitCode, 0) << first.err.toStdString() << " (see " << shot.toStdString() << ")";
    ASSERT_TRUE(first.file) << "no file saved";
    const QString token = QSettings(settings.path() + QStringLiteral("/tarvo-capture/tarvo-capture.conf"), QSettings::NativeFormat)
                              .value(QStringLiteral("portalRestoreToken/monitor"))
                              .toString();
    EXPECT_FALSE(token.isEmpty()) << "no restore token kept";
    EXPECT_NE(token, DesktopBed::seededToken());

    BedRecording again(*bed, settings.path());
    auto process = again.start({QStringLiteral("--seconds"), QStringLiteral("1")});
    const Recording second = again.finish(*process, 20000);
    EXPECT_EQ(second.exitCode, 0) << second.err.toStdString() << " (the chooser asked again?)";
    ASSERT_TRUE(second.file) << "no file saved";
    int pictures = 0;
    tarvo::test::forEachPicture(*second.file, [&](double, const tarvo::PixelBuffer& picture) {
        ++pictures;
        ASSERT_EQ(picture.width(), 1920);
        ASSERT_EQ(picture.height(), 1080);
    });
    EXPECT_GE(pictures, 1);
}

// The user cancels GNOME's chooser: the start fails as cancelled, nothing is recorded or saved.
TEST(GnomePortal, ACancelledChooserSavesNothing)
{
    NEED_BED("TARVO_GNOME_BED");
    leaveOverview(*bed);
    QTemporaryDir settings;
    BedRecording recording(*bed, settings.path());
    auto process = recording.start({QStringLiteral("--seconds"), QStringLiteral("1")});
    QThread::msleep(3000);  // the chooser is up
    const QString shot = chooserShot(*bed, "gnome-chooser-cancelled");
    ASSERT_TRUE(bed->mutterInput({kChooserCancel, QStringLiteral("click")}));
    const Recording result = recording.finish(*process, 20000);
    EXPECT_EQ(result.exitCode, 1) << result.out.toStdString() << " (see " << shot.toStdString() << ")";
    EXPECT_TRUE(result.err.contains(QStringLiteral("已取消"))) << result.err.toStdString();
    EXPECT_FALSE(result.out.contains(QStringLiteral("正在录制"))) << result.out.toStdString();
    EXPECT_FALSE(result.file) << "a cancelled recording left a file";
}

// Paused through SIGUSR2 while a window of its own colour opens and closes on GNOME's screen:
// the file is as long as the recorded time and shows nothing of what the screen showed while
// paused, and it goes on after the pause.
TEST(GnomePortal, APauseLeavesOutWhatTheScreenShowedMeanwhile)
{
    NEED_BED("TARVO_GNOME_BED");
    if (DesktopBed::seededToken().isEmpty())
        GTEST_SKIP() << "no restore token was seeded";
    constexpr uint32_t kPausedColour = 0xc02040;
    QTemporaryDir settings;
    DesktopBed::writeRestoreToken(settings.path(), DesktopBed::seededToken());
    BedRecording recording(*bed, settings.path());
    auto process = recording.start({QStringLiteral("--seconds"), QStringLiteral("3"), QStringLiteral("--no-cursor")});
    QByteArray seen;
    ASSERT_TRUE(waitForOutput(*process, QStringLiteral("正在录制"), seen));
    QThread::msleep(1000);
    ::kill(static_cast<pid_t>(process->processId()), SIGUSR2);
    ASSERT_TRUE(waitForOutput(*process, QStringLiteral("已暂停"), seen)) << seen.toStdString();
    auto window = bed->start(QStringLiteral("foot"),
                             {QStringLiteral("--app-id=tarvo-paused"), QStringLiteral("-o"), QStringLiteral("csd.preferred=none"),
                              QStringLiteral("-o"), QStringLiteral("colors.background=c02040"),
                              QStringLiteral("--window-size-pixels=800x500"), QStringLiteral("sleep"), QStringLiteral("60")});
    QThread::msleep(2000);  // mapped and shown
    const QImage screen(chooserShot(*bed, "gnome-paused"));
    int shownWhilePaused = 0;
    for (int y = 40; y < screen.height(); y += 32)
        for (int x = 16; x < screen.width(); x += 32)
            shownWhilePaused += near(screen.pixel(x, y) & 0xffffff, kPausedColour) ? 1 : 0;
    tarvo::test::stopBedProcess(*window);
    QThread::msleep(1000);  // gone from the screen
    ::kill(static_cast<pid_t>(process->processId()), SIGUSR2);
    ASSERT_TRUE(waitForOutput(*process, QStringLiteral("继续录制"), seen)) << seen.toStdString();
    const Recording result = recording.finish(*process);
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    ASSERT_TRUE(result.file) << "no file saved";
    EXPECT_GT(shownWhilePaused, 100) << "the window never showed: the test proves nothing";

    int pictures = 0;
    int showingPausedWindow = 0;
    double lastTime = 0;
    tarvo::test::forEachPicture(*result.file, [&](double seconds, const tarvo::PixelBuffer& picture) {
        ++pictures;
        lastTime = seconds;
        for (int y = 40; y < picture.height(); y += 32)
            for (int x = 16; x < picture.width(); x += 32)
                if (near(tarvo::test::rgbAt(picture, x, y), kPausedColour)) {
                    ++showingPausedWindow;
                    return;
                }
    });
    EXPECT_EQ(showingPausedWindow, 0) << "of " << pictures << " pictures";
    // Three seconds recorded besides the pause, the last picture inside them and after it.
    const double duration = tarvo::test::readIndex(*result.file).durationSeconds;
    EXPECT_NEAR(duration, 3.0, 0.1);
    EXPECT_GT(lastTime, 1.5) << "nothing after the pause";
    EXPECT_LT(lastTime, duration);
}

// kwin's headless monitor stream connects and agrees a format, then sends no picture at all:
// the start fails in a few seconds with the reason, and nothing is saved.
TEST(KdePortal, AStreamWithoutPicturesFailsTheStartAndSavesNothing)
{
    NEED_BED("TARVO_KDE_BED");
    if (DesktopBed::seededToken().isEmpty())
        GTEST_SKIP() << "no restore token was seeded";
    QTemporaryDir settings;
    DesktopBed::writeRestoreToken(settings.path(), DesktopBed::seededToken());
    BedRecording recording(*bed, settings.path());
    QElapsedTimer clock;
    clock.start();
    auto process = recording.start({QStringLiteral("--seconds"), QStringLiteral("3")});
    const Recording result = recording.finish(*process, 30000);
    std::printf("refused after %lld ms\n", static_cast<long long>(clock.elapsed()));
    EXPECT_EQ(result.exitCode, 1) << result.out.toStdString();
    EXPECT_TRUE(result.err.contains(QStringLiteral("没有送来任何画面"))) << result.err.toStdString();
    EXPECT_FALSE(result.out.contains(QStringLiteral("已保存"))) << result.out.toStdString();
    EXPECT_FALSE(result.file) << "a file without pictures was saved";
}

// A single window through KDE Plasma's portal, with a restore token seeded for it (kwin names
// the window by an id of its own): a file of the window's own size (without kwin's frame, made
// even) showing the window, pale, not the dark screen around it.
TEST(KdePortal, RecordsASingleWindow)
{
    NEED_BED("TARVO_KDE_BED");
    // foot dies on kwin's virtual output (a division by its zero physical size); kdialog does not.
    auto window = bed->start(QStringLiteral("kdialog"), {QStringLiteral("--title"), QStringLiteral("tarvo-kde-window"),
                                                         QStringLiteral("--msgbox"), QStringLiteral("Tarvo")});
    QThread::msleep(2500);  // mapped
    const QString token = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const std::optional<QSize> seeded = bed->seedKdeWindowToken(QStringLiteral("org.kde.kdialog"), token);
    QTemporaryDir settings;
    DesktopBed::writeRestoreToken(settings.path(), token, true);
    BedRecording recording(*bed, settings.path());
    auto process = recording.start({QStringLiteral("--window"), QStringLiteral("1"), QStringLiteral("--seconds"),
                                    QStringLiteral("2"), QStringLiteral("--no-cursor")});
    const Recording result = seeded ? recording.finish(*process, 30000) : Recording{};
    const QSize size = seeded ? QSize(seeded->width() / 2 * 2, seeded->height() / 2 * 2) : QSize();
    if (!seeded)
        tarvo::test::stopBedProcess(*process);
    tarvo::test::stopBedProcess(*window);
    ASSERT_TRUE(seeded) << "kwin did not name the window";
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    ASSERT_TRUE(result.file) << "no file saved";

    int pictures = 0;
    tarvo::test::forEachPicture(*result.file, [&](double seconds, const tarvo::PixelBuffer& picture) {
        ++pictures;
        ASSERT_EQ(picture.width(), size.width());
        ASSERT_EQ(picture.height(), size.height());
        const int w = picture.width();
        const int h = picture.height();
        EXPECT_GT(tarvo::test::meanLevel(picture, w / 4, h / 4, w / 2, h / 2), 150) << seconds << " s";
    });
    EXPECT_GE(pictures, 1);
}

// Global shortcuts on each desktop: Plasma's portal binds them and hands on the keys pressed
// anywhere; sway's and GNOME 43's portals have no such interface, and then the keys are not
// said to be bound.
TEST(DesktopShortcuts, BoundAndPressedOnlyWhereThePortalHasThem)
{
    struct Case {
        const char* variable;
        bool bound;
    };
    const Case cases[] = {{"TARVO_KDE_BED", true}, {"TARVO_GNOME_BED", false}, {"TARVO_WAYLAND_BED", false}};
    int ran = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable);
        const auto bed = DesktopBed::fromVariable(c.variable);
        if (!bed)
            continue;
        ++ran;
        // Where nothing is bound, the probe ends by itself after a few seconds.
        auto probe = bed->start(QStringLiteral(TARVO_SHORTCUTS_PROBE), {QString::number(c.bound ? 30 : 4)});
        QByteArray seen;
        if (!c.bound) {
            probe->waitForFinished(15000);
            seen += probe->readAllStandardOutput();
            EXPECT_EQ(probe->exitCode(), 0) << probe->readAllStandardError().toStdString();
            EXPECT_FALSE(seen.contains("bound")) << seen.toStdString();
            continue;
        }
        ASSERT_TRUE(waitForOutput(*probe, QStringLiteral("bound"), seen, 8000)) << seen.toStdString();
        // Ctrl+Shift+R from the keyboard, with no window of the probe's to have it. The desktop
        // takes the keys a moment after its answer (later on a loaded machine): pressed again
        // until they arrive.
        bool activated = false;
        for (int attempt = 0; attempt < 6 && !activated; ++attempt) {
            ASSERT_TRUE(bed->kwinInput({QStringLiteral("down:29"), QStringLiteral("down:42"), QStringLiteral("key:19"),
                                        QStringLiteral("up:42"), QStringLiteral("up:29")}));
            activated = waitForOutput(*probe, QStringLiteral("activated start"), seen, 2000);
        }
        EXPECT_TRUE(activated) << seen.toStdString();
        tarvo::test::stopBedProcess(*probe);
    }
    if (ran == 0)
        GTEST_SKIP() << "no desktop is set: run the tests with ./scripts/test";
}
