// The region overlay on the headless Wayland desktop scripts/test starts, driven from outside as
// a user drives it: a virtual pointer of the desktop (vpointer) drags the region, a virtual
// keyboard (wtype) moves, confirms or cancels it, and grim shows what the desktop shows.

#include "WaylandDesktop.h"

#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QThread>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

using tarvo::test::WaylandDesktop;

namespace {

constexpr uint32_t kBackground = 0x336699;  // the desktop's solid background, 1280×720

// The overlay in a process of its own on the desktop, through Qt's Wayland platform.
class WaylandOverlay {
public:
    explicit WaylandOverlay(const WaylandDesktop& desktop) : desktop_(desktop)
    {
        QProcessEnvironment environment = desktop.environment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
        process_.setProcessEnvironment(environment);
        process_.start(QStringLiteral(TARVO_REGION_OVERLAY_PROBE), {});
    }
    ~WaylandOverlay() { tarvo::test::stopProcess(process_); }

    // The next line it prints ("shown 1280x720", "region X,Y,WxH", "chosen X,Y,WxH",
    // "cancelled"); empty after 20 s.
    QString nextLine()
    {
        QElapsedTimer clock;
        clock.start();
        while (!process_.canReadLine() && clock.elapsed() < 20000 && process_.state() != QProcess::NotRunning)
            process_.waitForReadyRead(200);
        return process_.canReadLine() ? QString::fromUtf8(process_.readLine()).trimmed() : QString();
    }
    // The first line after those of the region: how it ended.
    QString outcome()
    {
        QString line = nextLine();
        while (line.startsWith(QStringLiteral("region ")))
            line = nextLine();
        return line;
    }
    QString errors() { return QString::fromUtf8(process_.readAllStandardError()); }

    // The left button held from `from` to `to`, in steps of a real drag.
    void drag(QPoint from, QPoint to) const
    {
        constexpr int kSteps = 10;
        const QPoint step = (to - from) / kSteps;
        pointer({from.x(), from.y(), -kSteps, step.x(), step.y(), 20}, "drag");
    }
    void doubleClick(QPoint at) const { pointer({at.x(), at.y(), -1, 0, 0, 20}, "dblclick"); }
    // wtype's keys: "-k Return", or "-M shift -k Down -m shift". wtype makes a keyboard of its
    // own each time, whose key map reaches the overlay a moment after it appears; a key sent
    // at once is lost, so it waits (-s) before the first.
    void keys(QStringList arguments) const
    {
        arguments.prepend(QStringLiteral("500"));
        arguments.prepend(QStringLiteral("-s"));
        ASSERT_EQ(desktop_.run(QStringLiteral("wtype"), arguments), 0) << arguments.join(' ').toStdString();
    }

private:
    void pointer(std::initializer_list<int> numbers, const char* action) const
    {
        QStringList arguments;
        for (int n : numbers)
            arguments << QString::number(n);
        arguments << QString::fromLatin1(action);
        ASSERT_EQ(desktop_.run(QStringLiteral(TARVO_VPOINTER), arguments), 0) << action;
    }

    const WaylandDesktop& desktop_;
    QProcess process_;
};

// What the desktop shows while the overlay is up: the region's frame in the accent colour at
// its place, the screen inside it as it is and around it dimmed. sway draws nothing beneath a
// full-screen window: what shows there is the overlay's own picture of the screen. The overlay
// paints at the desktop's next frame, so a few screenshots may be needed; the last is kept for
// people to look at.
void expectFramedAt(const WaylandDesktop& desktop, const QRect& region)
{
    const QString shot = QStringLiteral(TARVO_SCREENSHOT_DIR "/wayland-region-overlay.png");
    QDir().mkpath(QStringLiteral(TARVO_SCREENSHOT_DIR));
    const QPoint frame[] = {QPoint(region.center().x(), region.top()), QPoint(region.center().x(), region.bottom()),
                            QPoint(region.left(), region.center().y()), QPoint(region.right(), region.center().y())};
    const QPoint outside[] = {QPoint(region.center().x(), region.top() - 3), QPoint(region.center().x(), region.bottom() + 3),
                              QPoint(region.left() - 3, region.center().y()), QPoint(region.right() + 3, region.center().y()),
                              QPoint(100, 650)};
    QImage image;
    const auto shows = [&] {
        for (const QPoint& p : frame)
            if (qGreen(image.pixel(p)) < 150)
                return false;
        for (const QPoint& p : outside)
            if (qGreen(image.pixel(p)) > 100 || qBlue(image.pixel(p)) > qBlue(kBackground) - 40
                || qBlue(image.pixel(p)) < qBlue(kBackground) / 4)
                return false;
        const QRgb inside = image.pixel(region.center());
        return std::abs(qRed(inside) - qRed(kBackground)) < 8 && std::abs(qGreen(inside) - qGreen(kBackground)) < 8
               && std::abs(qBlue(inside) - qBlue(kBackground)) < 8;
    };
    for (int attempt = 0; attempt < 20; ++attempt) {
        ASSERT_EQ(desktop.run(QStringLiteral("grim"), {shot}), 0);
        image.load(shot);
        ASSERT_EQ(image.size(), QSize(1280, 720));
        if (shows())
            return;
        QThread::msleep(100);
    }
    ADD_FAILURE() << "no frame of the region at its place over the screen, dimmed around it; see " << shot.toStdString();
}

}  // namespace

#define NEED_DESKTOP(variable)                                                      \
    const auto desktop = WaylandDesktop::fromVariable(variable);                    \
    if (!desktop)                                                                   \
        GTEST_SKIP() << variable " is not set: run the tests with ./scripts/test";

// Drawn with a drag, moved with the arrow keys, then confirmed with Enter or a double click, or
// cancelled with Esc: each step gives the region expected, the one confirmed is the one drawn,
// and the desktop shows the region's frame where it was drawn while the overlay is up.
TEST(RegionOverlayOnWayland, ThePointerAndKeysOfTheDesktopChooseTheRegion)
{
    NEED_DESKTOP("TARVO_WAYLAND_BED");
    struct Ending {
        const char* name;
        std::function<void(WaylandOverlay&)> act;
        const char* outcome;
    };
    const Ending endings[] = {
        {"Enter", [](WaylandOverlay& o) { o.keys({QStringLiteral("-k"), QStringLiteral("Return")}); },
         "chosen 301,210,600x400"},
        {"double click inside", [](WaylandOverlay& o) { o.doubleClick({600, 400}); }, "chosen 301,210,600x400"},
        {"Esc", [](WaylandOverlay& o) { o.keys({QStringLiteral("-k"), QStringLiteral("Escape")}); }, "cancelled"},
    };
    bool screenshotTaken = false;
    for (const Ending& ending : endings) {
        SCOPED_TRACE(ending.name);
        WaylandOverlay overlay(*desktop);
        ASSERT_EQ(overlay.nextLine().toStdString(), "shown 1280x720") << overlay.errors().toStdString();
        overlay.drag({300, 200}, {900, 600});
        ASSERT_EQ(overlay.nextLine().toStdString(), "region 300,200,600x400") << "drawn by the drag";
        overlay.keys({QStringLiteral("-k"), QStringLiteral("Right")});
        ASSERT_EQ(overlay.nextLine().toStdString(), "region 301,200,600x400") << "moved by a pixel";
        overlay.keys({QStringLiteral("-M"), QStringLiteral("shift"), QStringLiteral("-k"), QStringLiteral("Down"),
                      QStringLiteral("-m"), QStringLiteral("shift")});
        ASSERT_EQ(overlay.nextLine().toStdString(), "region 301,210,600x400") << "moved by ten";
        if (!screenshotTaken) {
            screenshotTaken = true;
            expectFramedAt(*desktop, QRect(301, 210, 600, 400));
        }
        ending.act(overlay);
        EXPECT_EQ(overlay.outcome().toStdString(), ending.outcome) << overlay.errors().toStdString();
    }
}
