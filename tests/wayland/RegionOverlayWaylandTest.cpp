// The region overlay on the headless Wayland desktop scripts/test starts, driven from outside as
// a user drives it: a virtual pointer of the desktop (vpointer) drags the region, a virtual
// keyboard (wtype) moves, confirms or cancels it, and grim shows what the desktop shows.

#include "WaylandDesktop.h"
#include "x11/PrivateXServer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QRegularExpression>
#include <QThread>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <vector>

using tarvo::test::WaylandDesktop;

namespace {

constexpr uint32_t kBackground = 0x336699;  // the desktop's solid background, 1280×720

// The overlay in a process of its own, in the environment given, on the screen named (else the
// primary one), and what it prints.
class OverlayProcess {
public:
    OverlayProcess(const QProcessEnvironment& environment, const QString& screen)
    {
        process_.setProcessEnvironment(environment);
        process_.start(QStringLiteral(TARVO_REGION_OVERLAY_PROBE), screen.isEmpty() ? QStringList() : QStringList{screen});
    }
    ~OverlayProcess() { tarvo::test::stopProcess(process_); }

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

private:
    QProcess process_;
};

// The overlay on the desktop, through Qt's Wayland platform, on the output named (else the
// primary one), driven by the desktop's pointer and keys. The pointer's places are points of
// the desktop's layout from its top left corner, `layout` its size in points.
class WaylandOverlay : public OverlayProcess {
public:
    explicit WaylandOverlay(const WaylandDesktop& desktop, const QString& output = {}, QSize layout = {1280, 720})
        : OverlayProcess(onWayland(desktop.environment()), output), desktop_(desktop), layout_(layout)
    {
    }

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
        WaylandDesktop inLayout = desktop_;
        inLayout.setVariable(QStringLiteral("VPOINTER_EXTENT"),
                             QStringLiteral("%1x%2").arg(layout_.width()).arg(layout_.height()));
        ASSERT_EQ(inLayout.run(QStringLiteral(TARVO_VPOINTER), arguments), 0) << action;
    }

    static QProcessEnvironment onWayland(QProcessEnvironment environment)
    {
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
        return environment;
    }

    const WaylandDesktop& desktop_;
    QSize layout_;
};

// What the desktop shows while the overlay is up: the region's frame in the accent colour at
// its place, the screen inside it as it is and around it dimmed. sway draws nothing beneath a
// full-screen window: what shows there is the overlay's own picture of the screen. The overlay
// paints at the desktop's next frame, so a few screenshots may be needed; the last is kept for
// people to look at.
// `region` and `size` are pixels of the output named (the only one where none is named).
void expectFramedAt(const WaylandDesktop& desktop, const QRect& region, const QString& output = {},
                    QSize size = {1280, 720})
{
    const QString shot = QStringLiteral(TARVO_SCREENSHOT_DIR "/wayland-region-overlay%1.png")
                             .arg(output.isEmpty() ? QString() : QStringLiteral("-") + output);
    QDir().mkpath(QStringLiteral(TARVO_SCREENSHOT_DIR));
    // The frame's line lies on the region's edge, or a pixel beside it where the output's scale
    // makes the line's points fall between pixels.
    const QPoint frame[] = {QPoint(region.center().x(), region.top()), QPoint(region.center().x(), region.bottom()),
                            QPoint(region.left(), region.center().y()), QPoint(region.right(), region.center().y())};
    const QPoint across[] = {QPoint(0, 1), QPoint(0, 1), QPoint(1, 0), QPoint(1, 0)};
    const QPoint outside[] = {QPoint(region.center().x(), region.top() - 3), QPoint(region.center().x(), region.bottom() + 3),
                              QPoint(region.left() - 3, region.center().y()), QPoint(region.right() + 3, region.center().y()),
                              QPoint(size.width() / 12, size.height() * 9 / 10)};
    QImage image;
    const auto shows = [&] {
        for (int edge = 0; edge < 4; ++edge) {
            const QPoint p = frame[edge], d = across[edge];
            if (qGreen(image.pixel(p)) < 150 && qGreen(image.pixel(p - d)) < 150 && qGreen(image.pixel(p + d)) < 150)
                return false;
        }
        for (const QPoint& p : outside)
            if (qGreen(image.pixel(p)) > 100 || qBlue(image.pixel(p)) > qBlue(kBackground) - 40
                || qBlue(image.pixel(p)) < qBlue(kBackground) / 4)
                return false;
        const QRgb inside = image.pixel(region.center());
        return std::abs(qRed(inside) - qRed(kBackground)) < 8 && std::abs(qGreen(inside) - qGreen(kBackground)) < 8
               && std::abs(qBlue(inside) - qBlue(kBackground)) < 8;
    };
    for (int attempt = 0; attempt < 20; ++attempt) {
        ASSERT_EQ(desktop.run(QStringLiteral("grim"),
                              output.isEmpty() ? QStringList{shot} : QStringList{QStringLiteral("-o"), output, shot}),
                  0);
        image.load(shot);
        ASSERT_EQ(image.size(), size);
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

namespace {

// "chosen X,Y,WxH" as a rectangle.
QRect chosenRect(const QString& line)
{
    const QStringList parts = line.section(' ', 1).split(QRegularExpression(QStringLiteral("[,x]")));
    return parts.size() == 4 ? QRect(parts[0].toInt(), parts[1].toInt(), parts[2].toInt(), parts[3].toInt()) : QRect();
}

}  // namespace

// Scaled outputs, one or two side by side (one placed left of the other, so that the layout's
// points and an output's pixels have different origins): the overlay opens on the output asked
// for and covers it whole, leaves the other as it is, and the region dragged there comes back
// in that output's pixels, each edge within one pixel of where the pointer framed it, and
// framed at those pixels on the screen. Qt 6.4 knows only whole scales (it takes 150 % for
// 200 %): the output's own pixel size corrects it.
TEST(RegionOverlayOnWayland, ARegionOnAScaledOutputIsInThatOutputsPixels)
{
    if (qEnvironmentVariableIsEmpty("TARVO_WAYLAND_BED"))
        GTEST_SKIP() << "TARVO_WAYLAND_BED is not set: run the tests with ./scripts/test";
    struct Case {
        const char* name;
        std::vector<QStringList> layout;  // swaymsg commands
        QSize points;                     // the layout's size in points
        QString output;
        QPoint from, to;                  // points of the layout, from its top left corner
        QRect pixels;                     // what the drag frames, in pixels of the output
        QString other;                    // the output that must stay as it is
    };
    const QStringList twoOutputs{QStringLiteral("create_output")};
    const auto output = [](const char* name, const char* position, const char* scale) {
        return QStringList{QStringLiteral("--"), QStringLiteral("output"), QString::fromLatin1(name), QStringLiteral("mode"), QStringLiteral("1280x720"),
                           QStringLiteral("pos"), QString::fromLatin1(position).section(' ', 0, 0),
                           QString::fromLatin1(position).section(' ', 1, 1), QStringLiteral("scale"), QString::fromLatin1(scale),
                           QStringLiteral("bg"), QStringLiteral("#336699"), QStringLiteral("solid_color")};
    };
    const Case cases[] = {
        {"150 %", {output("HEADLESS-1", "0 0", "1.5")}, {853, 480}, QStringLiteral("HEADLESS-1"), {200, 130}, {600, 400},
         QRect(300, 195, 600, 405), {}},
        {"200 %", {output("HEADLESS-1", "0 0", "2")}, {640, 360}, QStringLiteral("HEADLESS-1"), {150, 100}, {450, 300},
         QRect(300, 200, 600, 400), {}},
        {"200 % right of 100 %", {twoOutputs, output("HEADLESS-1", "0 0", "1"), output("HEADLESS-2", "1280 0", "2")},
         {1920, 720}, QStringLiteral("HEADLESS-2"), {1380, 80}, {1680, 280}, QRect(200, 160, 600, 400),
         QStringLiteral("HEADLESS-1")},
        {"100 % right of 200 %", {twoOutputs, output("HEADLESS-1", "0 0", "1"), output("HEADLESS-2", "-640 0", "2")},
         {1920, 720}, QStringLiteral("HEADLESS-1"), {940, 200}, {1540, 600}, QRect(300, 200, 600, 400),
         QStringLiteral("HEADLESS-2")},
        {"200 % left of 100 %", {twoOutputs, output("HEADLESS-1", "0 0", "1"), output("HEADLESS-2", "-640 0", "2")},
         {1920, 720}, QStringLiteral("HEADLESS-2"), {100, 80}, {400, 280}, QRect(200, 160, 600, 400),
         QStringLiteral("HEADLESS-1")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const tarvo::test::OwnWaylandDesktop own;
        ASSERT_TRUE(own.desktop()) << own.log();
        const WaylandDesktop& desktop = *own.desktop();
        for (const QStringList& command : c.layout)
            ASSERT_EQ(desktop.run(QStringLiteral("swaymsg"), command), 0) << command.join(' ').toStdString();
        WaylandOverlay overlay(desktop, c.output, c.points);
        const QString shown = overlay.nextLine();
        ASSERT_TRUE(shown.startsWith(QStringLiteral("shown "))) << shown.toStdString() << overlay.errors().toStdString();
        overlay.drag(c.from, c.to);
        const QRect drawn = chosenRect(overlay.nextLine());
        const auto near = [](int a, int b) { return std::abs(a - b) <= 1; };
        EXPECT_TRUE(near(drawn.left(), c.pixels.left()) && near(drawn.top(), c.pixels.top())
                    && near(drawn.right(), c.pixels.right()) && near(drawn.bottom(), c.pixels.bottom()))
            << "drawn " << drawn.x() << "," << drawn.y() << "," << drawn.width() << "x" << drawn.height();
        expectFramedAt(desktop, drawn, c.output);
        if (!c.other.isEmpty()) {
            // The other output shows its background as it is: no dimming, no overlay.
            const QString shot = QStringLiteral(TARVO_SCREENSHOT_DIR "/wayland-region-overlay-other.png");
            ASSERT_EQ(desktop.run(QStringLiteral("grim"), {QStringLiteral("-o"), c.other, shot}), 0);
            const QImage image(shot);
            ASSERT_FALSE(image.isNull());
            EXPECT_EQ(image.pixel(image.width() / 2, image.height() / 2) & 0xffffff, kBackground);
        }
        overlay.keys({QStringLiteral("-k"), QStringLiteral("Return")});
        const QRect chosen = chosenRect(overlay.outcome());
        EXPECT_EQ(chosen, drawn) << "the region confirmed is the one drawn";
    }
}

// On X11 at twice the scale (Qt's QT_SCREEN_SCALE_FACTORS, as a HiDPI desktop sets it): the
// overlay covers the screen, and a drag by the X server's pointer comes back in the screen's
// pixels as framed.
TEST(RegionOverlayOnX11, ARegionAtTwiceTheScaleIsInPixels)
{
    tarvo::testing::PrivateXServer server(false, "1280x720x24");
    ASSERT_TRUE(server.isRunning());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("QT_SCREEN_SCALE_FACTORS"), QStringLiteral("2"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    OverlayProcess overlay(environment, {});
    ASSERT_EQ(overlay.nextLine().toStdString(), "shown 640x360") << overlay.errors().toStdString();
    const auto xdotool = [&](const QString& arguments) {
        QProcess tool;
        tool.setProcessEnvironment(environment);
        tool.start(QStringLiteral("xdotool"), arguments.split(' '));
        ASSERT_TRUE(tool.waitForFinished(10000) && tool.exitCode() == 0) << arguments.toStdString();
    };
    xdotool(QStringLiteral("mousemove 300 200 mousedown 1 mousemove 600 400 mousemove 900 600 mouseup 1"));
    EXPECT_EQ(overlay.nextLine().toStdString(), "region 300,200,600x400") << "drawn by the drag, in whole points";
    xdotool(QStringLiteral("key Right"));
    EXPECT_EQ(overlay.nextLine().toStdString(), "region 302,200,600x400") << "a key moves it by a point";
    xdotool(QStringLiteral("key Return"));
    EXPECT_EQ(overlay.outcome().toStdString(), "chosen 302,200,600x400");
}
