// Recording a region: the source card's third kind, and the overlay that draws the region,
// driven with mouse and keys on the test X server.
#include "ui/RegionOverlay.h"
#include "ui/PreviewCard.h"
#include "ui/SourceCard.h"
#include "ui/Widgets.h"
#include "ui/WindowFixture.h"

#include <QComboBox>
#include <QDir>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QWindow>

namespace tarvo::test {
namespace {

// Entry i is the menu's row i, as UTF-8, so one comparison covers the wording, the order and the
// number of rows.
std::vector<std::string> itemsOf(const QComboBox* menu)
{
    std::vector<std::string> items;
    for (int i = 0; i < menu->count(); ++i)
        items.push_back(menu->itemText(i).toStdString());
    return items;
}

// The overlay on the test display, shown and ready for input.
class OverlayTest : public ::testing::Test {
protected:
    // The overlay deletes itself once it is confirmed or cancelled, so callers keep the result in
    // a QPointer, which turns null by itself, and not in a raw pointer. Without an initial
    // rectangle the test has to draw the region itself.
    ui::RegionOverlay* open(const QRect& initial = {})
    {
        auto* overlay = new ui::RegionOverlay(QGuiApplication::primaryScreen(), {}, initial);
        overlay->open();
        // The window handle is null until the native window exists, so it is tested first.
        // Exposure is reported through the event loop some time after open(), hence the wait.
        runUntil([&] { return overlay->windowHandle() && overlay->windowHandle()->isExposed(); });
        return overlay;
    }
    // Events go straight to the widget and are handled before the call returns, so a test can
    // check the result on the next line. The buttons argument is the state after the event, which
    // is why a release has to pass NoButton.
    static void mouse(QWidget* widget, QEvent::Type type, QPoint at, Qt::MouseButtons buttons = Qt::LeftButton)
    {
        QMouseEvent event(type, QPointF(at), QPointF(widget->mapToGlobal(at)), Qt::LeftButton, buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(widget, &event);
    }
    static void drag(QWidget* widget, QPoint from, QPoint to)
    {
        mouse(widget, QEvent::MouseButtonPress, from);
        // The stop halfway shows whether each move is measured from the press. Adding the whole
        // offset on every move would shift a drag of (10, 20) by (5, 10) and then (10, 20), ending
        // at (15, 30).
        mouse(widget, QEvent::MouseMove, (from + to) / 2);
        mouse(widget, QEvent::MouseMove, to);
        mouse(widget, QEvent::MouseButtonRelease, to, Qt::NoButton);
    }
    // Sent directly to the widget, so the result does not depend on which window has the keyboard
    // focus on the test display.
    static void key(QWidget* widget, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QKeyEvent event(QEvent::KeyPress, key, modifiers);
        QCoreApplication::sendEvent(widget, &event);
    }
    // What the X server says of the window: "IsViewable", "IsUnMapped".
    static QString mapState(WId window)
    {
        // A separate X client is asked because Qt's own visibility flag can change before the
        // server has handled the request.
        QProcess info;
        info.start(QStringLiteral("xwininfo"), {QStringLiteral("-id"), QString::number(window)});
        info.waitForFinished(5000);
        const QString out = QString::fromUtf8(info.readAllStandardOutput());
        const auto at = out.indexOf(QStringLiteral("Map State: "));
        // The label is 11 characters long, so "Map State: IsViewable" yields "IsViewable", cut at
        // the line's end. Without the label the whole output is returned, and the failed
        // comparison then prints what xwininfo said.
        return at < 0 ? out : out.mid(at + 11).section('\n', 0, 0);
    }
};

TEST_F(OverlayTest, TheMouseDrawsMovesAndPullsTheRegion)
{
    QPointer<ui::RegionOverlay> overlay = open();
    // The overlay has to cover the whole screen, because the steps below use the same numbers for
    // mouse positions in the widget and for the expected region.
    ASSERT_EQ(overlay->geometry(), QGuiApplication::primaryScreen()->geometry());
    struct Step {
        const char* name;
        QPoint from, to;
        QRect region;
    };
    // Each step starts from the region the one before it left, so their order matters. After the
    // move the region spans x 110 to 510 and y 120 to 420, which is why the edges are gripped at
    // 510 and 420. Pulling the corner by (-20, -40) adds 20 to the width and 40 to the height. The
    // move by (-800, -800) stops at 0, 0 and keeps the size, and 1000, 600 then lies outside the
    // region, so a new one begins there.
    const Step steps[] = {
        {"drawn from corner to corner", {500, 400}, {100, 100}, {100, 100, 400, 300}},
        {"moved from inside", {300, 250}, {310, 270}, {110, 120, 400, 300}},
        {"right edge pulled", {510, 300}, {610, 300}, {110, 120, 500, 300}},
        {"bottom edge pulled", {300, 420}, {300, 400}, {110, 120, 500, 280}},
        {"top left corner pulled", {110, 120}, {90, 80}, {90, 80, 520, 320}},
        {"moved against the screen's edge", {300, 300}, {-500, -500}, {0, 0, 520, 320}},
        {"a new one drawn outside", {1000, 600}, {1300, 800}, {1000, 600, 300, 200}},
    };
    for (const Step& step : steps) {
        drag(overlay, step.from, step.to);
        EXPECT_EQ(overlay->regionInPixels(), step.region) << step.name;
    }
    // For people to look at: the dimmed screen, the region, its size.
    const QDir folder(QStringLiteral(TARVO_SCREENSHOT_DIR));
    // Creates the folder itself when it is missing, since saving the picture does not.
    ASSERT_TRUE(folder.mkpath(QStringLiteral(".")));
    EXPECT_TRUE(overlay->grab().save(folder.filePath(QStringLiteral("region-overlay.png"))));
    // Takes the overlay off the display, where it would otherwise still cover the screen for the
    // tests that follow.
    overlay->cancel();
}

TEST_F(OverlayTest, ArrowKeysMoveItByOnePixelOrTenWithShift)
{
    QPointer<ui::RegionOverlay> overlay = open(QRect(100, 100, 640, 360));
    struct Press {
        int key;
        Qt::KeyboardModifiers modifiers;
        QPoint at;
    };
    // The positions add up as well: 100 + 1 = 101 in both directions, then 101 - 10 = 91 with
    // Shift. The size must stay 640 by 360 throughout.
    const Press presses[] = {
        {Qt::Key_Right, Qt::NoModifier, {101, 100}}, {Qt::Key_Down, Qt::NoModifier, {101, 101}},
        {Qt::Key_Left, Qt::ShiftModifier, {91, 101}}, {Qt::Key_Up, Qt::ShiftModifier, {91, 91}},
    };
    for (const Press& press : presses) {
        key(overlay, press.key, press.modifiers);
        EXPECT_EQ(overlay->regionInPixels(), QRect(press.at, QSize(640, 360))) << press.key;
    }
    // From y = 91, nine presses reach 1 and the tenth would reach -9. All twenty would end at -109
    // if the region were not held at the screen's edge.
    for (int i = 0; i < 20; ++i)
        key(overlay, Qt::Key_Up, Qt::ShiftModifier);
    EXPECT_EQ(overlay->regionInPixels().y(), 0) << "moved off the screen";
    overlay->cancel();
}

// Enter, or a double click inside the region, confirms it; Esc cancels. Either way the window
// is unmapped at once, before anything could record it.
TEST_F(OverlayTest, EnterOrADoubleClickConfirmsAndEscCancels)
{
    struct Ending {
        const char* name;
        std::function<void(QWidget*)> act;
        bool confirms;
    };
    // The double click at 300, 300 falls inside the region, which starts at 200, 200 and is 321 by
    // 241.
    const Ending endings[] = {
        {"Enter", [](QWidget* w) { key(w, Qt::Key_Return); }, true},
        {"double click", [](QWidget* w) { mouse(w, QEvent::MouseButtonDblClick, {300, 300}); }, true},
        {"Esc", [](QWidget* w) { key(w, Qt::Key_Escape); }, false},
    };
    for (const Ending& ending : endings) {
        SCOPED_TRACE(ending.name);
        QPointer<ui::RegionOverlay> overlay = open(QRect(200, 200, 321, 241));
        std::vector<QRect> chosen;
        int cancelled = 0;
        QObject::connect(overlay, &ui::RegionOverlay::chosen, [&](const QRect& r) { chosen.push_back(r); });
        QObject::connect(overlay, &ui::RegionOverlay::cancelled, [&] { ++cancelled; });
        // Read before the ending acts, so that the server can be asked about the same window
        // afterwards.
        const WId window = overlay->winId();
        EXPECT_EQ(mapState(window), "IsViewable");
        ending.act(overlay);
        // The overlay object still exists here, because its deletion waits for the event loop.
        // Nothing runs that loop between the act and these checks, so hiding must have happened
        // within the key or mouse handler.
        EXPECT_FALSE(overlay->isVisible());
        EXPECT_EQ(mapState(window), "IsUnMapped") << "the X server still shows the overlay";
        // An assertion rather than an expectation, because front() below must not be called on an
        // empty list.
        ASSERT_EQ(chosen.size(), ending.confirms ? 1u : 0u);
        EXPECT_EQ(cancelled, ending.confirms ? 0 : 1);
        if (ending.confirms) {
            EXPECT_EQ(chosen.front(), QRect(200, 200, 321, 241)) << "the size as drawn";
        }
        // Deferred deletions are normally carried out by the event loop. This delivers them now,
        // for all objects, so the check below need not wait.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(overlay.isNull()) << "the overlay is deleted once done";
    }
}

TEST_F(OverlayTest, ARegionTooSmallIsNotConfirmed)
{
    QPointer<ui::RegionOverlay> overlay = open();
    int chosen = 0;
    QObject::connect(overlay, &ui::RegionOverlay::chosen, [&] { ++chosen; });
    // The height of 200 is ample, so the width alone makes this region too small. Enter must then
    // leave the overlay open for another try.
    drag(overlay, {100, 100}, {150, 300});  // 50 wide
    key(overlay, Qt::Key_Return);
    EXPECT_EQ(chosen, 0);
    EXPECT_TRUE(overlay->isVisible());
    overlay->cancel();
}

// ---------------------------------------------------------------------------------------------
// The source card's "屏幕区域".

TEST_F(WindowTest, TheRegionKindListsTheLastRegionOfEachDisplay)
{
    // The second display alone gets a screen name below, so the list shows both forms: a bare
    // "显示器" and one followed by "HDMI-1".
    capture.content.displays = {ScriptedCaptureService::display(1, 1920, 1080), ScriptedCaptureService::display(2, 1280, 720)};
    screens.list = {ScreenInfo{2, "HDMI-1"}};
    // Stored per display ID as x,y,WIDTHxHEIGHT. It is set before the window opens, as if left by
    // an earlier run.
    preferences.values["region/1"] = "100,50,1280x720";
    openWindow();
    ASSERT_TRUE(listed());
    recorder->setRegionMode(true);
    settleRender();

    auto* menu = find<QComboBox>("regionChoice");
    EXPECT_TRUE(menu->isVisible());
    EXPECT_TRUE(find<QPushButton>("chooseRegion")->isVisible());
    EXPECT_EQ(find<QPushButton>("chooseRegion")->text(), "选择区域…");
    EXPECT_FALSE(find<QWidget>("displayChoice")->isVisible());
    EXPECT_EQ(itemsOf(menu), (std::vector<std::string>{"上次的区域 · 1280×720 · 显示器", "显示器 HDMI-1 · 尚未选择区域"}));
    EXPECT_EQ(find<ui::ViewFinder>("viewFinder")->look().subtitle, "屏幕区域 · 1280×720 · 显示器");

    // Chosen on the second display: remembered for it, and the first keeps its own.
    const int second = menu->findData(2u);
    menu->setCurrentIndex(second);
    // Setting the index in code does not emit activated, which Qt reserves for a choice by the
    // user, so the test emits it itself.
    emit menu->activated(second);
    settleRender();
    EXPECT_EQ(find<ui::ElidedLabel>("sourceNote")->text(), "点击「选择区域…」，在屏幕上拖出要录制的范围。");
    // The odd size is cut to even numbers when it is stored: 641 by 361 becomes 640 by 360.
    recorder->chooseRegion(Rect{0, 0, 641, 361});
    settleRender();
    EXPECT_EQ(preferences.values["region/2"], "0,0,640x360");
    EXPECT_EQ(preferences.values["region/1"], "100,50,1280x720");
    EXPECT_EQ(itemsOf(menu)[1], "上次的区域 · 640×360 · 显示器 HDMI-1");
    EXPECT_EQ(menu->currentIndex(), second);
}

TEST_F(WindowTest, ARegionTheDisplayNoLongerHoldsAsksToChooseAgain)
{
    capture.content.displays = {ScriptedCaptureService::display(1, 1280, 720)};
    // It would need 800 + 1280 = 2080 pixels across and 400 + 720 = 1120 down, on a display of
    // 1280 by 720.
    preferences.values["region/1"] = "800,400,1280x720";  // drawn when the display was larger
    openWindow();
    ASSERT_TRUE(listed());
    recorder->setRegionMode(true);
    settleRender();

    EXPECT_EQ(itemsOf(find<QComboBox>("regionChoice")), std::vector<std::string>{"显示器 · 上次的区域超出显示器范围"});
    EXPECT_EQ(find<ui::ElidedLabel>("sourceNote")->text(),
              "上次的区域超出了这台显示器现在的范围（显示器已变小），请重新选择区域。");
    recorder->start();
    // Idle alone is not enough, as the phase can still be idle while the start task is under way.
    // Both must hold before the error is read.
    runUntil([&] { return recorder->phase() == Phase::idle && !recorder->hasStartTask(); });
    ASSERT_TRUE(recorder->error());
    EXPECT_NE(recorder->error()->find("请重新选择区域"), std::string::npos) << *recorder->error();
}

TEST_F(WindowTest, TheCardOpensTheOverlayAndTakesItsRegion)
{
    capture.content.displays = {ScriptedCaptureService::display(1, 1920, 1080)};
    openWindow();
    ASSERT_TRUE(listed());
    recorder->setRegionMode(true);
    settleRender();
    find<QPushButton>("chooseRegion")->click();
    auto* card = dynamic_cast<ui::SourceCard*>(find<QWidget>("sourceCard"));
    ASSERT_TRUE(card && card->regionOverlay());
    QPointer<ui::RegionOverlay> overlay = card->regionOverlay();
    runUntil([&] { return overlay->windowHandle()->isExposed(); });
    // From 10, 20 to 650, 500 gives 640 by 480. No release is sent, so Enter confirms a region
    // whose button is still held down. This is the keypad's Key_Enter, while the overlay tests use
    // Key_Return.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(10, 20), QPointF(10, 20), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(overlay, &press);
    QMouseEvent move(QEvent::MouseMove, QPointF(650, 500), QPointF(650, 500), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(overlay, &move);
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Enter, Qt::NoModifier);
    QCoreApplication::sendEvent(overlay, &enter);
    settleRender();
    ASSERT_TRUE(recorder->region());
    EXPECT_EQ(*recorder->region(), (Rect{10, 20, 640, 480}));
    EXPECT_EQ(preferences.values["region/1"], "10,20,640x480");
}

TEST_F(WindowTest, AStartWhileTheOverlayIsOpenClosesItAtOnce)
{
    capture.content.displays = {ScriptedCaptureService::display(1, 1920, 1080)};
    // A stored region gives the start something to record without drawing one first.
    preferences.values["region/1"] = "0,0,640x480";
    openWindow();
    ASSERT_TRUE(listed());
    recorder->setRegionMode(true);
    settleRender();
    find<QPushButton>("chooseRegion")->click();
    QPointer<ui::RegionOverlay> overlay = dynamic_cast<ui::SourceCard*>(find<QWidget>("sourceCard"))->regionOverlay();
    ASSERT_TRUE(overlay);
    runUntil([&] { return overlay->windowHandle()->isExposed(); });
    recorder->start();  // as a global key would, with the overlay on screen
    // Checked right after start() with no event loop in between, so the overlay must go within
    // that call. Hidden and already deleted both count.
    EXPECT_TRUE(overlay.isNull() || !overlay->isVisible()) << "the overlay stays up while the recording begins";
    recorder->cancelCountdown();
}

}  // namespace
}  // namespace tarvo::test
