// The main window through the phases of a session: what it shows, when it renders, and how it
// gets out of the way of a display recording.
#include "ui/Controls.h"
#include "ui/ErrorAlert.h"
#include "ui/Footer.h"
#include "ui/HeaderBar.h"
#include "ui/PreviewCard.h"
#include "ui/QualityCard.h"
#include "ui/Theme.h"
#include "ui/Widgets.h"
#include "ui/WindowFixture.h"

#include <QCheckBox>
#include <QFontDatabase>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QRawFont>
#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace tarvo::test {
namespace {

namespace theme = ui::theme;

// What one render put on screen, with the recorder's state it rendered.
struct Frame {
    // Film fills these by position, so the order here and in its initialiser must change together.
    Phase phase;
    int countdown;
    std::string clockText;
    QString pill;
    QColor dot;
    bool monospaced;
    QString button;
    bool buttonEnabled;
    QColor fill;
    ui::ViewFinder::Look finder;
    QString badge;
    std::map<std::string, bool> enabled;  // widget name -> enabled
};

// Takes down one Frame at each render of the window. State and widgets are read in the same
// signal, so a check made long afterwards still compares a text with the clock and countdown it
// was drawn from. Copying is ruled out, as the connection holds a pointer to this one object.
class Film {
public:
    Film(MainWindow& window, Recorder& recorder)
    {
        const auto* pill = window.findChild<ui::StatusPill*>(QStringLiteral("statusPill"));
        const auto* button = window.findChild<ui::ActionButton*>(QStringLiteral("actionButton"));
        const auto* finder = window.findChild<ui::ViewFinder*>(QStringLiteral("viewFinder"));
        // No receiver is named, so the connection would outlive this object if the destructor did
        // not cut it. The widgets are looked up once and must stay the same for as long as the
        // window is filmed.
        connection_ = QObject::connect(&window.view(), &ui::MainView::rendered, [=, this, &window, &recorder] {
            Frame frame{recorder.phase(),     recorder.countdown(), recorder.clockText(), pill->text(),
                        pill->dotColour(),    pill->isMonospaced(), button->text(),       button->isEnabled(),
                        button->fill(),       finder->look(),       finder->badgeText(),  {}};
            for (const char* name : {"sourceCard", "qualityCard", "audioCard", "previewCard", "previewSettings",
                                     "changeFolder", "openFolder", "myRecordings"})
                frame.enabled[name] = window.findChild<QWidget*>(QString::fromUtf8(name))->isEnabled();
            frames_.push_back(std::move(frame));
        });
    }
    ~Film() { QObject::disconnect(connection_); }
    Film(const Film&) = delete;
    Film& operator=(const Film&) = delete;

    const std::vector<Frame>& frames() const { return frames_; }

private:
    std::vector<Frame> frames_;
    QMetaObject::Connection connection_;
};

const char* nameOf(Phase phase)
{
    static const char* const names[] = {"idle", "countdown", "starting", "recording", "paused", "saving", "scheduled"};
    // Indexed by the enum's value: the names must follow the order of Phase, with one for each of
    // its values.
    return names[static_cast<int>(phase)];
}

// Records once from the button's click to the save and then checks each filmed render against the
// phase it was made in. Going through the renders afterwards also catches brief ones, such as
// starting, that a test waiting on the final state would miss.
TEST_F(WindowTest, EveryPhaseShowsItsStatusButtonAndSubtitle)
{
    openWindow();
    ASSERT_TRUE(listed());
    // Filming starts after the listing, so an idle frame is one with sources known: it has an
    // enabled button and the display's size in the subtitle.
    Film film(*window, *recorder);

    find<ui::ActionButton>("actionButton")->click();
    // Waits for a file size as well as the phase, since the subtitle check below needs a render
    // that shows one.
    ASSERT_TRUE(runUntil([&] { return recorder->phase() == Phase::recording && !recorder->liveFileSizeText().empty(); }))
        << recorder->error().value_or("(no error)");
    settleRender();
    const std::string size = recorder->liveFileSizeText();
    find<ui::ActionButton>("actionButton")->click();
    ASSERT_TRUE(settles());
    settleRender();
    ASSERT_TRUE(recorder->latest().has_value()) << recorder->error().value_or("(no error)");

    std::map<Phase, int> seen;
    std::vector<QString> countdownButtons;
    std::vector<QString> countdownClocks;
    bool sawSizeInSubtitle = false;
    for (const Frame& f : film.frames()) {
        SCOPED_TRACE(std::string(nameOf(f.phase)) + " " + f.pill.toStdString());
        ++seen[f.phase];
        const bool idle = f.phase == Phase::idle;
        // The cards, the check boxes and "更改" follow the phase; the rest stays usable.
        for (const char* name : {"sourceCard", "qualityCard", "audioCard", "previewSettings", "changeFolder"})
            EXPECT_EQ(f.enabled.at(name), idle) << name;
        for (const char* name : {"previewCard", "openFolder", "myRecordings"})
            EXPECT_TRUE(f.enabled.at(name)) << name;
        EXPECT_EQ(f.finder.recording, f.phase == Phase::recording);
        EXPECT_EQ(f.badge, f.phase == Phase::recording ? "REC" : "CAPTURE");
        EXPECT_EQ(f.monospaced, f.phase == Phase::recording);

        switch (f.phase) {
        case Phase::idle:
            EXPECT_EQ(f.pill, "准备就绪");
            EXPECT_EQ(f.dot, theme::accent());
            EXPECT_EQ(f.button, "开始录制");
            EXPECT_TRUE(f.buttonEnabled);
            EXPECT_EQ(f.fill, theme::accent());
            EXPECT_EQ(f.finder.subtitle, "显示器 · 320 × 180");
            EXPECT_EQ(f.finder.clock, QString::fromStdString(f.clockText));
            break;
        case Phase::countdown:
            EXPECT_EQ(f.pill, QStringLiteral("倒计时 %1 秒").arg(f.countdown));
            EXPECT_EQ(f.dot, theme::warningAmber());
            EXPECT_EQ(f.button, QStringLiteral("取消倒计时 · %1").arg(f.countdown));
            EXPECT_TRUE(f.buttonEnabled);
            EXPECT_EQ(f.fill, theme::accent());
            EXPECT_EQ(f.finder.subtitle, "即将开始录制 · 可随时取消");
            // A countdown second may be rendered more than once. Only a change of the button's
            // text is kept, so renders of 3, 3, 2, 1, 1 leave 3, 2, 1, each with the clock shown
            // at its first render.
            if (countdownButtons.empty() || countdownButtons.back() != f.button) {
                countdownButtons.push_back(f.button);
                countdownClocks.push_back(f.finder.clock);
            }
            break;
        case Phase::starting:
            EXPECT_EQ(f.pill, "正在启动");
            EXPECT_EQ(f.dot, theme::warningAmber());
            EXPECT_EQ(f.button, "正在启动…");
            EXPECT_FALSE(f.buttonEnabled);
            EXPECT_EQ(f.fill, theme::accent());
            EXPECT_EQ(f.finder.subtitle, "显示器 · 320 × 180");
            break;
        case Phase::recording:
            EXPECT_EQ(f.pill, QString::fromStdString("正在录制 · " + f.clockText));
            EXPECT_EQ(f.dot, theme::recordingRed());
            EXPECT_EQ(f.button, "停止并保存");
            EXPECT_TRUE(f.buttonEnabled);
            EXPECT_EQ(f.fill, theme::recordingRed());
            EXPECT_EQ(f.finder.clock, QString::fromStdString(f.clockText));
            // The size may be missing from the first renders, so both forms pass here; the exact
            // one with the size read above must turn up at least once.
            EXPECT_TRUE(f.finder.subtitle == "320 × 180 · 60 FPS" || f.finder.subtitle.startsWith("320 × 180 · 60 FPS · "))
                << f.finder.subtitle.toStdString();
            sawSizeInSubtitle |= f.finder.subtitle == QString::fromStdString("320 × 180 · 60 FPS · " + size);
            break;
        case Phase::paused:
            ADD_FAILURE() << "nothing paused this recording";
            break;
        case Phase::scheduled:
            ADD_FAILURE() << "nothing scheduled this recording";
            break;
        case Phase::saving:
            EXPECT_EQ(f.pill, "正在保存…");
            EXPECT_EQ(f.dot, theme::warningAmber());
            EXPECT_EQ(f.button, "正在保存…");
            EXPECT_FALSE(f.buttonEnabled);
            EXPECT_EQ(f.fill, theme::accent());
            EXPECT_EQ(f.finder.subtitle, "正在写入视频索引，请勿强退…");
            break;
        }
    }
    // The checks above run only for phases that were rendered, so one that never was would pass
    // unnoticed; seen[] gives 0 for it and fails here.
    for (const Phase phase : {Phase::idle, Phase::countdown, Phase::starting, Phase::recording, Phase::saving})
        EXPECT_GT(seen[phase], 0) << "no render while " << nameOf(phase);
    EXPECT_EQ(countdownButtons, (std::vector<QString>{"取消倒计时 · 3", "取消倒计时 · 2", "取消倒计时 · 1"}));
    EXPECT_EQ(countdownClocks, (std::vector<QString>{"3", "2", "1"}));
    EXPECT_TRUE(sawSizeInSubtitle) << "the file size never reached the subtitle";
    EXPECT_EQ(film.frames().back().phase, Phase::idle);
}

TEST_F(WindowTest, CancellingTheCountdownFromTheButtonReturnsToRest)
{
    openWindow();
    ASSERT_TRUE(listed());
    auto* button = find<ui::ActionButton>("actionButton");
    button->click();
    ASSERT_TRUE(runUntil([&] { return recorder->phase() == Phase::countdown; }));
    settleRender();
    EXPECT_FALSE(find<QWidget>("qualityCard")->isEnabled());
    button->click();
    // Checked with no turn of the event loop in between, so the cancellation has to take effect
    // within the click itself.
    EXPECT_EQ(recorder->phase(), Phase::idle);
    settleRender();
    EXPECT_EQ(button->text(), "开始录制");
    EXPECT_TRUE(find<QWidget>("qualityCard")->isEnabled());
    // A countdown that is called off must not have opened a stream on the capture service.
    EXPECT_EQ(capture.streamsMade, 0);
}

// Three recordings in a row: one of the display, one of a window, and one of the display with the
// main window minimised beforehand. Only the first may change the window's state, and it must undo
// that at the end.
TEST_F(WindowTest, DisplayCaptureMinimisesTheWindowUntilIdle)
{
    openWindow();
    ASSERT_TRUE(listed());
    recorder->setCountdownEnabled(false);
    std::map<Phase, bool> minimisedIn;  // was the window minimised when the phase began
    // The signal may come many times in a phase. try_emplace() keeps the first answer, so the
    // window must already be minimised when starting begins, not some time later.
    QObject::connect(recorder.get(), &Recorder::changed, window.get(),
                     [&] { minimisedIn.try_emplace(recorder->phase(), window->isMinimized()); });

    // A display: out of the picture from the start of the capture to the end of the save.
    find<ui::ActionButton>("actionButton")->click();
    ASSERT_TRUE(runUntil([&] { return recorder->phase() == Phase::recording; }));
    EXPECT_TRUE(minimisedIn[Phase::starting]);
    EXPECT_TRUE(window->isMinimized());
    ASSERT_TRUE(stopRecording());
    EXPECT_TRUE(minimisedIn[Phase::saving]);
    EXPECT_FALSE(window->isMinimized());
    EXPECT_TRUE(window->isVisible());
    settleRender();

    // A window recording leaves the main window where it is.
    recorder->setWindowMode(true);
    minimisedIn.clear();
    find<ui::ActionButton>("actionButton")->click();
    ASSERT_TRUE(runUntil([&] { return recorder->phase() == Phase::recording; }));
    EXPECT_FALSE(window->isMinimized());
    ASSERT_TRUE(stopRecording());
    EXPECT_FALSE(window->isMinimized());
    settleRender();

    // A window the user minimised stays minimised: it was not ours to restore.
    recorder->setWindowMode(false);
    // Minimised before the start, so the end of the recording has to tell this case from the first
    // one, where the window had been visible.
    window->showMinimized();
    recorder->start();
    ASSERT_TRUE(runUntil([&] { return recorder->phase() == Phase::recording; }));
    ASSERT_TRUE(stopRecording());
    EXPECT_TRUE(window->isMinimized());
}

// Makes startCapture() fail after the window has already gone out of the way, a path that never
// reaches recording or saving.
TEST_F(WindowTest, AFailedDisplayStartBringsTheWindowBack)
{
    capture.startError = "capture refused";
    openWindow();
    ASSERT_TRUE(listed());
    recorder->setCountdownEnabled(false);
    bool minimisedWhileStarting = false;
    QObject::connect(recorder.get(), &Recorder::changed, window.get(), [&] {
        // Any change during starting that finds the window minimised is enough. Without this proof
        // the final check would also pass for a window that never moved.
        if (recorder->phase() == Phase::starting)
            minimisedWhileStarting |= window->isMinimized();
    });
    find<ui::ActionButton>("actionButton")->click();
    ASSERT_TRUE(settles());
    EXPECT_TRUE(minimisedWhileStarting);
    EXPECT_FALSE(window->isMinimized());
    EXPECT_TRUE(recorder->error().has_value());
}

// Counts renders in three stretches: none while nothing changes, none inside the turn that makes
// five changes, and a single one after it.
TEST_F(WindowTest, RendersOncePerTurnAndNeverWithoutAChange)
{
    openWindow();
    ASSERT_TRUE(listed());
    runFor(50ms);
    const int before = view().renderCount();
    runFor(300ms);
    EXPECT_EQ(view().renderCount(), before) << "rendered while nothing changed";

    // All five setters run without returning to the event loop, so a render made directly by any
    // of them would show in the count at once.
    recorder->setFps(30);
    recorder->setQuality(Quality::editing);
    recorder->setSystemSound(false);
    recorder->setCursor(false);
    recorder->setWindowMode(true);
    EXPECT_EQ(view().renderCount(), before) << "rendered before the turn ended";
    settleRender();
    EXPECT_EQ(view().renderCount(), before + 1);

    // That one render shows every change.
    EXPECT_EQ(find<ui::SegmentedControl>("frameRate")->selected(), 0);
    EXPECT_TRUE(find<ui::PresetTile>("preset-2")->isSelected());
    EXPECT_FALSE(find<ui::PresetTile>("preset-0")->isSelected());
    EXPECT_EQ(find<ui::ElidedLabel>("audioExplanation")->text(), "只保存画面，导出文件不含声音轨道。");
    EXPECT_FALSE(find<QCheckBox>("cursor")->isChecked());
    EXPECT_EQ(find<ui::SegmentedControl>("scope")->selected(), 1);
    EXPECT_TRUE(find<QWidget>("windowChoice")->isVisible());
}

// The fixed sizes belong to the content. With a menu bar 25 pixels high the window becomes 1000 ×
// 755 and its minimum 980 × 735, while the view inside keeps 1000 × 730.
TEST_F(WindowTest, TheSizesAreTheContentsAndAMenuBarComesOnTop)
{
    openWindow();
    EXPECT_EQ(window->size(), QSize(1000, 730));
    EXPECT_EQ(window->minimumSize(), QSize(980, 710));
    window.reset();

    openWindow(true);
    const int bar = window->menuBar()->height();
    EXPECT_GT(bar, 0);
    EXPECT_EQ(window->size(), QSize(1000, 730 + bar));
    EXPECT_EQ(window->minimumSize(), QSize(980, 710 + bar));
    EXPECT_EQ(view().size(), QSize(1000, 730));
}

// Not listed: the empty state makes the left column its tallest; or the audio card at its
// tallest (an application playing, so the applications' list shows, and the microphone with
// its inputs) makes the right column so.
struct MinimumSizeCase {
    // Also the test's name suffix and part of the screenshot's name, so it must be unique and made
    // of letters, digits or underscores.
    const char* name;
    bool permitted;
    bool applicationsAndMicrophone;
};

// GoogleTest finds this by its name and the argument's type; without it a failure would print the
// struct's raw bytes.
void PrintTo(const MinimumSizeCase& c, std::ostream* os) { *os << c.name; }

class WindowAtMinimumSize : public WindowTest, public ::testing::WithParamInterface<MinimumSizeCase> {};

INSTANTIATE_TEST_SUITE_P(Columns, WindowAtMinimumSize,
                         ::testing::Values(MinimumSizeCase{"emptyState", false, false},
                                           MinimumSizeCase{"tallestAudioCard", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Asks for less than the minimum and checks that the window stops there with its fixed widths
// kept, once per case above.
TEST_P(WindowAtMinimumSize, TheLayoutKeepsItsWidthsAndFits)
{
    capture.permission = GetParam().permitted;
    if (GetParam().applicationsAndMicrophone) {
        listSoundApplications = [] { return std::vector<SoundApplication>{{1, "Firefox", "firefox"}}; };
        listInputs = [] { return std::vector<AudioInputDevice>{{"usb-mic", "USB 麦克风"}}; };
    }
    openWindow(true);
    if (GetParam().applicationsAndMicrophone) {
        recorder->setMicrophone(true);
        // The list may appear some turns later, so the measurements wait for it; taken earlier
        // they would cover a shorter card.
        ASSERT_TRUE(runUntil([&] { return find<QWidget>("soundApplication")->isVisible(); }))
            << "the applications' list does not show";
    }
    // 600 × 400 lies below the minimum in both directions, so Qt raises it to the minimum size.
    // The window system may apply that later, hence the wait.
    window->resize(600, 400);
    settleRender();
    ASSERT_TRUE(runUntil([&] { return window->size() == window->minimumSize(); }))
        << window->width() << "×" << window->height();
    EXPECT_EQ(view().size(), QSize(980, 710));
    EXPECT_EQ(find<QWidget>("emptyState")->isVisible(), !GetParam().permitted);
    saveScreenshot(window->grab(), QStringLiteral("window-minimum-") + QString::fromUtf8(GetParam().name));

    // The sidebar and the right column keep 168 and 310 of the 980 pixels, which leaves at most
    // 502 for the left column and the gaps.
    EXPECT_EQ(find<QWidget>("sidebar")->width(), 168);
    EXPECT_EQ(find<QWidget>("rightColumn")->width(), 310);
    EXPECT_EQ(find<QWidget>("frameRate")->width(), 176);
    EXPECT_EQ(find<QWidget>("actionButton")->size(), QSize(196, 48));
    EXPECT_EQ(find<QWidget>("viewFinder")->height(), 190);
    // Nothing is squeezed and nothing needs scrolling: the content fits the window.
    const auto* scroller = find<QScrollArea>("contentScroller");
    // The height the content needs is compared with the height it is given, so a layout squeezed
    // below its hint fails even if no scroll bar appears.
    EXPECT_LE(find<QWidget>("content")->minimumSizeHint().height(), scroller->viewport()->height());
    EXPECT_FALSE(scroller->verticalScrollBar()->isVisible());
    EXPECT_FALSE(scroller->horizontalScrollBar()->isVisible());
    const QWidget* footer = find<QWidget>("footer");
    // mapTo() turns the footer's lower edge into viewport coordinates: a footer 40 high that
    // starts at 600 ends at 640, which must not lie below the viewport.
    EXPECT_LE(footer->mapTo(scroller->viewport(), QPoint(0, footer->height())).y(), scroller->viewport()->height());
}

// Tiling desktops and small screens ignore the minimum size: in a smaller window every card and
// control can still be scrolled into view, and at the window's own size nothing scrolls.
TEST_F(WindowTest, ASmallerWindowScrollsToEveryControl)
{
    openWindow(true);
    ASSERT_TRUE(listed());
    auto* scroller = find<QScrollArea>("contentScroller");
    // Scrolls the part into view, waits for the layout and then wants its whole rectangle inside
    // the viewport, so a part larger than the viewport cannot pass. The margins of 0 scroll no
    // further than needed.
    const auto reachable = [&](const char* name) {
        QWidget* part = find<QWidget>(name);
        scroller->ensureWidgetVisible(part, 0, 0);
        settleRender();
        const QRect shown(part->mapTo(scroller->viewport(), QPoint(0, 0)), part->size());
        return part->isVisible() && scroller->viewport()->rect().contains(shown);
    };
    const QSize designed = window->size();
    EXPECT_FALSE(scroller->horizontalScrollBar()->isVisible());
    EXPECT_FALSE(scroller->verticalScrollBar()->isVisible());

    // What a tiling desktop does: the window gets the size of its tile.
    window->setMinimumSize(0, 0);
    struct Case {
        QSize size;
        std::vector<const char*> parts;
    };
    const std::vector<const char*> controls{"statusPill", "scope",        "displayChoice", "refresh",
                                            "cursor",     "preset-0",     "preset-2",      "frameRate",
                                            "systemSound", "actionButton", "openFolder",    "changeFolder"};
    std::vector<const char*> withCards = controls;
    withCards.insert(withCards.end(), {"sourceCard", "qualityCard", "audioCard"});
    const Case cases[] = {{QSize(640, 720), withCards}, {QSize(480, 420), controls}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.size.width() << "×" << c.size.height());
        window->resize(c.size);
        ASSERT_TRUE(runUntil([&] { return window->size() == c.size; }));
        settleRender();
        if (c.size.width() == 640)
            saveScreenshot(window->grab(), QStringLiteral("window-640x720"));
        for (const char* name : c.parts)
            EXPECT_TRUE(reachable(name)) << name;
        if (c.size.width() == 640)
            saveScreenshot(window->grab(), QStringLiteral("window-640x720-scrolled"));
    }

    window->resize(designed);
    ASSERT_TRUE(runUntil([&] { return window->size() == designed; }));
    settleRender();
    EXPECT_FALSE(scroller->horizontalScrollBar()->isVisible());
    EXPECT_FALSE(scroller->verticalScrollBar()->isVisible());
}

// Showing the window is itself what starts the listing. The test looks at the widgets while the
// answer is pending, then once it is there, then after the window was hidden and shown.
TEST_F(WindowTest, ShowingTheWindowListsTheSourcesWhenPermitted)
{
    // Long enough that the window is on screen before the listing answers, on a busy machine too.
    capture.answerDelay = 3s;
    openWindow();
    // The listing runs: the first button says so, and nothing can be started meanwhile.
    EXPECT_TRUE(recorder->loading());
    auto* authorize = find<ui::FlatButton>("authorize");
    EXPECT_EQ(authorize->text(), "正在读取…");
    EXPECT_FALSE(authorize->isEnabled());
    EXPECT_FALSE(find<QWidget>("actionButton")->isEnabled());
    ASSERT_TRUE(listed());
    EXPECT_TRUE(find<QWidget>("sourceRow")->isVisible());
    EXPECT_FALSE(find<QWidget>("emptyState")->isVisible());
    EXPECT_TRUE(find<QWidget>("actionButton")->isEnabled());
    EXPECT_EQ(capture.contentRequests, 1);

    // Shown again with the sources known: nothing to list.
    window->hide();
    // A second listing would raise contentRequests as soon as it is asked for, before any answer,
    // so the short wait is enough despite the delay of 3 s.
    window->show();
    runFor(50ms);
    EXPECT_EQ(capture.contentRequests, 1);
}

// With permission refused the window must explain itself without asking the service:
// contentRequests counts each listing at its call, so 0 means none was even begun.
TEST_F(WindowTest, ShowingTheWindowWithoutPermissionAsksNothing)
{
    capture.permission = false;
    openWindow();
    runFor(50ms);
    EXPECT_EQ(capture.contentRequests, 0);
    EXPECT_TRUE(find<QWidget>("emptyState")->isVisible());
    EXPECT_EQ(find<ui::ElidedLabel>("permissionText")->text(), "首次使用需开启「屏幕与系统音频录制」权限。");
    EXPECT_EQ(find<ui::FlatButton>("authorize")->text(), "授权并选择录制内容");
    EXPECT_EQ(find<ui::ViewFinder>("viewFinder")->look().subtitle, "原生像素 · 不缩小画面");
    EXPECT_EQ(find<ui::ViewFinder>("viewFinder")->look().clock, "00:00:00");

    find<ui::FlatButton>("openSettings")->click();
    EXPECT_EQ(workspace.privacySettingsOpened, 1);
}

// Pixels of a picture in the colour that signals a running recording (recordingRed, also
// where it is drawn anti-aliased), as opposed to the muted grey and the dark surfaces.
int redPixels(const QImage& picture)
{
    int count = 0;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x) {
            const QColor c = picture.pixelColor(x, y);
            // A red of 200, 60, 60 counts; 150, 100, 80 does not, as 150 is less than 100 + 60.
            // Greys fail whatever their brightness, because their channels are equal. The
            // comparison adds 1 or 0.
            count += c.red() > 140 && c.red() > c.green() + 60 && c.red() > c.blue() + 60;
        }
    return count;
}

// While paused nothing in the window says it records: the pill reads "已暂停 · clock" beside a
// muted dot, the preview's "REC" badge has no red dot and its artwork stands still; resumed,
// both are red again. Checked on the pixels of the widgets, saved as screenshots.
TEST_F(WindowTest, APausedRecordingLooksPausedInThePillAndThePreview)
{
    openWindow();
    ASSERT_TRUE(listed());
    ASSERT_TRUE(startRecording());
    ASSERT_TRUE(runUntil([&] { return recorder->recordedSeconds() >= 1; }));
    auto* pill = find<ui::StatusPill>("statusPill");
    auto* finder = find<ui::ViewFinder>("viewFinder");
    // Recording, paused, then resumed: the third round shows that the red comes back and pausing
    // left nothing behind.
    for (const bool paused : {false, true, false}) {
        SCOPED_TRACE(paused ? "paused" : "recording");
        // Toggles only when the state differs, so the first round leaves the running recording
        // alone.
        if (recorder->paused() != paused)
            recorder->togglePause();
        ASSERT_EQ(recorder->paused(), paused);
        settleRender();
        const QString clock = QString::fromStdString(recorder->clockText());
        EXPECT_EQ(pill->text().toStdString(), (paused ? "已暂停 · " : "正在录制 · ") + clock.toStdString());
        EXPECT_EQ(pill->dotColour(), paused ? theme::muted() : theme::recordingRed());
        EXPECT_TRUE(pill->isMonospaced()) << "the clock keeps its digits in place";
        EXPECT_EQ(finder->badgeText(), "REC");
        EXPECT_EQ(finder->look().clock, clock);

        const QPixmap pillShot = pill->grab();
        const QPixmap finderShot = finder->grab();
        // The badge sits in the top left corner, inside the frame marks' padding.
        const QImage badge = finderShot.toImage().copy(0, 0, finderShot.width() / 3, 15 + 14 + 15);
        // Comparing with !paused checks both ways: some red must be there while recording and none
        // while paused.
        EXPECT_EQ(redPixels(pillShot.toImage()) > 0, !paused) << "the pill's dot";
        // Only the left third and the top 44 rows (15 + 14 + 15) are searched, so red elsewhere in
        // the preview cannot stand in for the badge.
        EXPECT_EQ(redPixels(badge) > 0, !paused) << "the badge's dot and letters";
        EXPECT_EQ(redPixels(finderShot.toImage()) > 0, !paused) << "the preview's artwork";
        if (paused) {
            saveScreenshot(pillShot, QStringLiteral("pill-paused"));
            saveScreenshot(finderShot, QStringLiteral("preview-paused"));
            saveScreenshot(window->grab(), QStringLiteral("main-paused"));
        } else {
            saveScreenshot(pillShot, QStringLiteral("pill-recording"));
            saveScreenshot(finderShot, QStringLiteral("preview-recording"));
        }
    }
    ASSERT_TRUE(stopRecording());
}

// Takes one window through rest, countdown, recording, the saved state and an alert, with a
// picture of each. The waits make sure the picture shows the moment it is named after.
TEST_F(WindowTest, ScreenshotsAtRestCountingDownRecordingAndWithTheAlert)
{
    // Chinese text needs a font with its glyphs, or it renders as boxes.
    const QFont title = theme::font(26, QFont::DemiBold);
    EXPECT_TRUE(QRawFont::fromFont(title, QFontDatabase::SimplifiedChinese).supportsCharacter(QChar(u'录')));

    openWindow(true);
    ASSERT_TRUE(listed());
    saveScreenshot(window->grab(), QStringLiteral("main-rest"));

    recorder->start();
    ASSERT_TRUE(runUntil([&] { return recorder->phase() == Phase::countdown; }));
    settleRender();
    saveScreenshot(window->grab(), QStringLiteral("main-countdown"));
    // The countdown has served its picture; it is called off and then turned off, so the next
    // start goes straight to recording.
    recorder->cancelCountdown();

    recorder->setCountdownEnabled(false);
    recorder->start();
    ASSERT_TRUE(runUntil([&] { return recorder->phase() == Phase::recording && !recorder->liveFileSizeText().empty(); }));
    settleRender();
    saveScreenshot(window->grab(), QStringLiteral("main-recording"));
    ASSERT_TRUE(stopRecording());
    settleRender();
    saveScreenshot(window->grab(), QStringLiteral("main-saved"));

    capture.contentError = "X 服务器没有应答";
    find<QWidget>("refresh")->setFocus();
    recorder->loadSources();
    QMessageBox* alert = view().alert().box();
    ASSERT_TRUE(runUntil([&] { return alert->isVisible(); }));
    settleRender();
    // The alert is a window of its own, so grabbing the main window leaves it out. It is drawn on
    // top at the difference of the two global origins: an alert at 500, 400 over a window at 200,
    // 100 goes to 300, 300.
    QPixmap shot = window->grab();
    {
        QPainter painter(&shot);
        painter.drawPixmap(alert->mapToGlobal(QPoint(0, 0)) - window->mapToGlobal(QPoint(0, 0)), alert->grab());
    }
    saveScreenshot(shot, QStringLiteral("main-alert"));
    view().alert().dismissButton()->click();
}

}  // namespace
}  // namespace tarvo::test
