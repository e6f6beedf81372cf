// The cards, the footer and the alert of the main window: what they list and say, and what
// their controls write into the recorder.
#include "ui/Controls.h"
#include "ui/ErrorAlert.h"
#include "ui/Footer.h"
#include "ui/PreviewCard.h"
#include "ui/QualityCard.h"
#include "ui/Theme.h"
#include "ui/Widgets.h"
#include "ui/WindowFixture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QKeyEvent>
#include <QMessageBox>
#include <QLabel>
#include <QPushButton>
#include <QTextLayout>

#include <mutex>

namespace tarvo::test {
namespace {

namespace theme = ui::theme;

// Returns the texts in menu order, so one comparison checks the count, the order and the wording
// together.
std::vector<std::string> itemsOf(const QComboBox* menu)
{
    std::vector<std::string> items;
    for (int i = 0; i < menu->count(); ++i)
        items.push_back(menu->itemText(i).toStdString());
    return items;
}

// Chooses the item with identifier `id` as the user would from the open menu.
void choose(QComboBox* menu, uint32_t id)
{
    // findData gives -1 for an identifier the menu lacks. The assertion then leaves this helper
    // but not the calling test, whose later expectations still run.
    const int index = menu->findData(id);
    ASSERT_GE(index, 0) << "no item " << id;
    menu->setCurrentIndex(index);
    // QComboBox emits activated for a user's choice and not for setCurrentIndex, so it is emitted
    // by hand, after the index is set, so that a listener finds the new item current.
    emit menu->activated(index);
}

// The scripted window comes with an application, so a copy is made and the application is taken
// off the copy. With an empty name before the separator, the menu text becomes " · 草稿".
std::shared_ptr<const Window> windowWithoutApplication(uint32_t id, const std::string& title)
{
    auto window = std::make_shared<Window>(*ScriptedCaptureService::window(id, "", title, 200, 120));
    window->owningApplication.reset();
    return window;
}

// ---------------------------------------------------------------------------------------------
// The source card's middle row: the four states of the lists and the scope.

struct SourceState {
    // Becomes the last part of the test's name, where GoogleTest accepts ASCII letters and digits
    // but no spaces or dashes.
    const char* name;
    // Also used as the capture permission: with it the window lists the sources as it appears,
    // without it the lists stay empty.
    bool listed;
    bool windowMode;
    // When false, the scripted windows are cleared before the main window opens, while the
    // displays stay.
    bool anyWindow;
    const char* shown;  // the one of emptyState, displayChoice, windowChoice, noWindows
};

// GoogleTest finds this by the namespace of SourceState, so it has to stay beside the struct.
// Without it a failure would print the parameter as raw bytes.
void PrintTo(const SourceState& state, std::ostream* os) { *os << state.name; }

class SourceCardStates : public WindowTest, public ::testing::WithParamInterface<SourceState> {};

// Sets up the scripted desktop from the parameter, opens the window, sets the scope and then
// checks which one of the four widgets is visible.
TEST_P(SourceCardStates, ShowTheRowOfTheirState)
{
    const SourceState& state = GetParam();
    capture.permission = state.listed;  // without it the window lists nothing by itself
    if (!state.anyWindow)
        capture.content.windows.clear();
    // The permission and the window list have to be in place by now, because the first listing
    // starts when the window appears.
    openWindow();
    // Waiting is for the listed states: in the two empty ones the displays stay empty and listed()
    // would run into its timeout.
    if (state.listed) {
        ASSERT_TRUE(listed());
    }
    recorder->setWindowMode(state.windowMode);
    settleRender();

    // The comparison is true for one name of the four, so the loop demands that this widget is
    // visible and that the other three are hidden.
    for (const char* part : {"emptyState", "displayChoice", "windowChoice", "noWindows"})
        EXPECT_EQ(find<QWidget>(part)->isVisible(), std::string(part) == state.shown) << part;
    EXPECT_EQ(find<QWidget>("refresh")->isVisible(), state.listed);
    EXPECT_EQ(find<ui::ElidedLabel>("sourceNote")->text(),
              state.windowMode ? "仅录所选窗口；电脑声音来自系统播放。" : "自动隐藏Tarvo录屏自身窗口。");
    if (std::string(state.shown) == "noWindows") {
        const auto* text = find<ui::ElidedLabel>("noWindows");
        EXPECT_EQ(text->text(), "当前没有可录制的其他窗口，请打开目标窗口后点击刷新。");
        EXPECT_EQ(text->colour(), theme::warningAmber());
    }
}

// The values are name, listed, windowMode, anyWindow and shown. NoWindows, for example, has
// permission and window mode but an emptied window list, which must give "noWindows". The two
// empty cases differ in scope alone: without a listing the scope makes no difference to the row.
INSTANTIATE_TEST_SUITE_P(
    WindowTest, SourceCardStates,
    ::testing::Values(SourceState{"EmptyForDisplays", false, false, true, "emptyState"},
                      SourceState{"EmptyForWindows", false, true, true, "emptyState"},
                      SourceState{"DisplayMenu", true, false, true, "displayChoice"},
                      SourceState{"WindowMenu", true, true, true, "windowChoice"},
                      SourceState{"NoWindows", true, true, false, "noWindows"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------

TEST_F(WindowTest, WindowMenuNamesApplicationAndTitle)
{
    // The windows are given in the opposite order to the one expected in the menu, so the
    // comparison below proves that they were sorted and not merely copied.
    capture.content.windows = {
        ScriptedCaptureService::window(21, "终端", "编译日志", 400, 300, "org.example.terminal"),
        windowWithoutApplication(22, "草稿"),
    };
    openWindow();
    ASSERT_TRUE(listed());
    recorder->setWindowMode(true);
    settleRender();

    auto* menu = find<QComboBox>("windowChoice");
    // In the recorder's order: by application name, the empty name first.
    EXPECT_EQ(itemsOf(menu), (std::vector<std::string>{" · 草稿", "终端 · 编译日志"}));
    const auto* finder = find<ui::ViewFinder>("viewFinder");

    choose(menu, 22);
    EXPECT_EQ(recorder->windowID(), 22u);
    // The recorder has the new identifier at once, but the menu and the preview follow with the
    // next render.
    settleRender();
    EXPECT_EQ(menu->currentText(), " · 草稿");
    EXPECT_EQ(finder->look().subtitle, "草稿");  // the preview names it without the separator

    choose(menu, 21);
    EXPECT_EQ(recorder->windowID(), 21u);
    settleRender();
    EXPECT_EQ(finder->look().subtitle, "终端 · 编译日志");
}

TEST_F(WindowTest, DisplayMenuListsEveryDisplayAndShowsTheChosenOne)
{
    // Two displays but a screen name for number 2 alone: display 1 falls back to the general
    // "显示器", display 2 becomes "HDMI-1 · 640 × 360".
    capture.content.displays = {ScriptedCaptureService::display(1, 320, 180), ScriptedCaptureService::display(2, 640, 360)};
    screens.list = {ScreenInfo{2, "HDMI-1"}};
    openWindow();
    ASSERT_TRUE(listed());

    auto* menu = find<QComboBox>("displayChoice");
    EXPECT_EQ(itemsOf(menu), (std::vector<std::string>{"显示器 · 320 × 180", "HDMI-1 · 640 × 360"}));
    // Before anything is chosen, the first display of the list is the current one.
    EXPECT_EQ(menu->currentText(), "显示器 · 320 × 180");
    choose(menu, 2);
    EXPECT_EQ(recorder->displayID(), 2u);
    settleRender();
    EXPECT_EQ(menu->currentText(), "HDMI-1 · 640 × 360");
    EXPECT_EQ(find<ui::ViewFinder>("viewFinder")->look().subtitle, "HDMI-1 · 640 × 360");

    // A new listing without the chosen display: the recorder moves the choice, the menu follows.
    capture.content.displays = {ScriptedCaptureService::display(3, 800, 600)};
    find<QPushButton>("refresh")->click();
    // Waiting for identifier 3, and not just for the end of loading, makes sure that the new
    // listing has arrived: the choice was 2 until then.
    ASSERT_TRUE(runUntil([&] { return !recorder->loading() && recorder->displayID() == 3; }));
    settleRender();
    EXPECT_EQ(itemsOf(menu), (std::vector<std::string>{"显示器 · 800 × 600"}));
    EXPECT_EQ(menu->currentText(), "显示器 · 800 × 600");
}

TEST_F(WindowTest, AuthorizingListsTheSourcesAndTheRowReplacesTheEmptyState)
{
    // Without permission the window does not list by itself, so the click below causes the first
    // listing.
    capture.permission = false;
    // The delay keeps the listing running long enough for the disabled button and its "正在读取…" to
    // be seen.
    capture.answerDelay = 200ms;
    openWindow();
    auto* authorize = find<ui::FlatButton>("authorize");
    authorize->click();
    settleRender();
    EXPECT_EQ(authorize->text(), "正在读取…");
    EXPECT_FALSE(authorize->isEnabled());
    authorize->click();  // ignored while the listing runs
    ASSERT_TRUE(listed());
    // One request in all proves two things: opening the window asked for nothing, and the second
    // click did not start another listing.
    EXPECT_EQ(capture.contentRequests, 1);
    EXPECT_FALSE(find<QWidget>("emptyState")->isVisible());
    EXPECT_TRUE(find<QWidget>("displayChoice")->isVisible());
}

TEST_F(WindowTest, TheMicrophoneSwitchOffersTheInputsAndSaysWhatTheFileHolds)
{
    // Listings run on other threads, and one may still run when the inputs change below.
    std::mutex inputsMutex;
    std::vector<AudioInputDevice> inputs{{"usb-mic", "USB 麦克风"}};
    // Set before the window opens, since the inputs are first listed as the card shows. The list
    // is returned as a copy made under the lock.
    listInputs = [&] {
        std::lock_guard lock(inputsMutex);
        return inputs;
    };
    openWindow();
    auto* microphone = find<ui::SwitchRow>("microphone");
    auto* input = find<QComboBox>("microphoneInput");
    // Two items are the default input, which the menu adds itself, and the one scripted device
    // after it.
    ASSERT_TRUE(runUntil([&] { return input->count() == 2; })) << "the inputs are listed as the card shows";
    EXPECT_EQ(input->itemText(0), "默认输入设备");
    EXPECT_EQ(input->itemText(1), "USB 麦克风");
    EXPECT_FALSE(input->isEnabled()) << "no input to choose with the microphone off";
    EXPECT_EQ(find<ui::ElidedLabel>("audioExplanation")->text(), "直接录入系统播放的声音，无需外放。");

    microphone->click();
    settleRender();
    EXPECT_TRUE(recorder->microphone());
    EXPECT_TRUE(input->isEnabled());
    // What the file holds of the two follows the preset: one mixed track, or besides a track each.
    EXPECT_EQ(find<ui::ElidedLabel>("audioExplanation")->text(), "录入麦克风的声音，与电脑声音混合为一条声音轨道。");
    // This preset also keeps separate tracks, so the explanation must change although the
    // microphone and the system sound stay as they were.
    find<ui::PresetTile>("preset-2")->click();
    settleRender();
    EXPECT_EQ(find<ui::ElidedLabel>("audioExplanation")->text(),
              "录入麦克风的声音，与电脑声音混合为一条轨道，并各存一条分轨。");
    // Going back shows that the text follows the preset in both directions and does not stay at
    // the last addition.
    find<ui::PresetTile>("preset-0")->click();
    settleRender();
    EXPECT_EQ(find<ui::ElidedLabel>("audioExplanation")->text(), "录入麦克风的声音，与电脑声音混合为一条声音轨道。");
    input->setCurrentIndex(1);
    // As in choose(), the signal of a user's choice has to be emitted by hand. Index 1 is the
    // scripted device, index 0 the default.
    emit input->activated(1);
    EXPECT_EQ(recorder->microphoneDevice(), "usb-mic");

    // A chosen input that is gone stays shown by its name: the start says it is missing.
    {
        // The lock is released at the end of this block, before loadInputs: the listing takes the
        // same mutex, and holding it through the wait below would keep the listing from finishing.
        std::lock_guard lock(inputsMutex);
        inputs.clear();
    }
    recorder->loadInputs();
    ASSERT_TRUE(runUntil([&] { return recorder->inputs().empty(); }));
    settleRender();
    // The count stays at two although no device is listed: the default and the kept choice. Its
    // text is now the identifier "usb-mic", as the label "USB 麦克风" went with the listing.
    ASSERT_EQ(input->count(), 2);
    EXPECT_EQ(input->currentText(), "usb-mic");

    // With the microphone and then the system sound switched off, no source of sound is left,
    // which is the case the last text describes.
    microphone->click();
    find<ui::SwitchRow>("systemSound")->click();
    settleRender();
    EXPECT_EQ(find<ui::ElidedLabel>("audioExplanation")->text(), "只保存画面，导出文件不含声音轨道。");
}

// First changes each setting at rest, then tries to change them again during a countdown, where
// the values must hold.
TEST_F(WindowTest, ControlsWriteTheRecorderOnlyAtRest)
{
    openWindow();
    ASSERT_TRUE(listed());
    auto* scope = find<ui::SegmentedControl>("scope");
    auto* rate = find<ui::SegmentedControl>("frameRate");
    auto* editing = find<ui::PresetTile>("preset-2");
    auto* clear = find<ui::PresetTile>("preset-0");
    auto* sound = find<ui::SwitchRow>("systemSound");
    auto* cursor = find<QCheckBox>("cursor");
    auto* countdown = find<QCheckBox>("countdownEnabled");
    EXPECT_TRUE(clear->isSelected());
    EXPECT_EQ(rate->selected(), 1);  // 60 FPS at first
    EXPECT_NE(clear->findChild<ui::Badge*>(), nullptr);

    clickAt(scope, QPoint(scope->width() / 2, scope->height() / 2));  // the middle of three
    EXPECT_TRUE(recorder->windowMode());
    editing->click();
    EXPECT_EQ(recorder->quality(), Quality::editing);
    editing->click();  // the chosen tile again: still the same preset
    EXPECT_EQ(recorder->quality(), Quality::editing);
    // A quarter of the way across lies in the first segment, which stands for 30 FPS.
    clickAt(rate, QPoint(rate->width() / 4, rate->height() / 2));
    EXPECT_EQ(recorder->fps(), 30);
    sound->click();
    EXPECT_FALSE(recorder->systemSound());
    cursor->click();
    EXPECT_FALSE(recorder->cursor());
    // The recorder took each value at once; the checks from here on read the widgets, which show
    // it after a render.
    settleRender();
    EXPECT_EQ(scope->selected(), 1);
    EXPECT_TRUE(editing->isSelected());
    EXPECT_FALSE(clear->isSelected());
    EXPECT_NE(clear->findChild<ui::Badge*>(), nullptr) << "the badge stays on its preset";
    EXPECT_EQ(rate->selected(), 0);
    EXPECT_FALSE(sound->isOn());
    EXPECT_EQ(find<ui::ElidedLabel>("audioExplanation")->text(), "只保存画面，导出文件不含声音轨道。");

    // From the countdown on, the settings ignore input and keep showing what they are.
    recorder->start();
    // The countdown is on by default, so start() stops in this phase first, before any recording
    // runs.
    ASSERT_TRUE(runUntil([&] { return recorder->phase() == Phase::countdown; }));
    settleRender();
    // Each click here aims at a value other than the present one: the first scope, the first
    // preset, the right half of the frame rates, sound and cursor back on, countdown off. If one
    // got through, an expectation below would fail.
    clickAt(scope, QPoint(scope->width() / 4, scope->height() / 2));
    clear->click();
    clickAt(rate, QPoint(rate->width() * 3 / 4, rate->height() / 2));
    sound->click();
    cursor->click();
    countdown->click();
    find<ui::FlatButton>("changeFolder")->click();
    EXPECT_TRUE(recorder->windowMode());
    EXPECT_EQ(recorder->quality(), Quality::editing);
    EXPECT_EQ(recorder->fps(), 30);
    EXPECT_FALSE(recorder->systemSound());
    EXPECT_FALSE(recorder->cursor());
    EXPECT_TRUE(recorder->countdownEnabled());
    // The folder panel was never asked, so the change button did nothing either, rather than
    // opening a panel and dropping its answer.
    EXPECT_TRUE(folderPanel.requests.empty());
    EXPECT_TRUE(editing->isSelected());
    // The folder can still be opened, from the footer and from the sidebar.
    find<ui::FlatButton>("openFolder")->click();
    find<ui::FlatButton>("myRecordings")->click();
    EXPECT_EQ(workspace.opened.size(), 2u);
    recorder->cancelCountdown();

    settleRender();
    // The same click that was ignored during the countdown works now, which shows that the phase
    // was what blocked it.
    countdown->click();
    EXPECT_FALSE(recorder->countdownEnabled());
}

TEST_F(WindowTest, ChoosingAFolderStoresItAndCancellingChangesNothing)
{
    openWindow();
    auto* change = find<ui::FlatButton>("changeFolder");
    // An empty answer stands for a cancelled panel.
    folderPanel.answer = std::nullopt;
    change->click();
    ASSERT_EQ(folderPanel.requests.size(), 1u);
    // The panel opens at the folder now in use, so the user starts from there.
    EXPECT_EQ(folderPanel.requests[0].start, folder);
    EXPECT_EQ(folderPanel.requests[0].prompt, "保存到这里");
    EXPECT_EQ(recorder->folder(), folder);
    // The preference holds the folder already before any change, and cancelling must leave it so.
    EXPECT_EQ(preferences.values[Recorder::kFolderPreferenceKey], folder.string());

    folderPanel.answer = root / "别处";
    change->click();
    EXPECT_EQ(recorder->folder(), root / "别处");
    EXPECT_EQ(preferences.values[Recorder::kFolderPreferenceKey], (root / "别处").string());
}

TEST_F(WindowTest, FolderTextShowsTheHomeFolderAsTilde)
{
    openWindow();
    auto* text = find<ui::ElidedLabel>("folderText");
    EXPECT_EQ(text->text(), QString::fromStdString(folder.string()));  // not inside the home folder

    // The path is built from the home folder found at run time, so the expectation does not depend
    // on the account running the test. The home part becomes "~" and the rest stays as it is.
    folderPanel.answer = std::filesystem::path(QDir::homePath().toStdString()) / "Movies" / "Tarvo录屏";
    find<ui::FlatButton>("changeFolder")->click();
    ASSERT_EQ(folderPanel.requests.size(), 1u);
    settleRender();
    EXPECT_EQ(text->text(), "~/Movies/Tarvo录屏");
}

TEST_F(WindowTest, ASavedRecordingShowsItsLinksUntilTheNextCountdown)
{
    openWindow();
    ASSERT_TRUE(listed());
    auto* notice = find<ui::ElidedLabel>("notice");
    auto* links = find<QWidget>("links");
    auto* hint = find<ui::ElidedLabel>("shortcutHint");
    EXPECT_FALSE(links->isVisible());
    EXPECT_TRUE(hint->isVisible());
    EXPECT_EQ(hint->text(), "快捷键 Ctrl+Shift+R 开始 / Ctrl+Shift+S 停止 / Ctrl+Shift+P 暂停（应用内） · 系统托盘随时启停");
    EXPECT_EQ(notice->colour(), theme::muted());

    // Without a countdown the click leads straight to recording.
    recorder->setCountdownEnabled(false);
    auto* button = find<ui::ActionButton>("actionButton");
    button->click();
    ASSERT_TRUE(runUntil([&] { return recorder->phase() == Phase::recording; }));
    // Lets the recording run for a moment before the same button, pressed again, stops it.
    runFor(300ms);
    button->click();
    ASSERT_TRUE(settles());
    // On failure the recorder's error is printed, since a missing file alone would not tell why
    // the saving failed.
    ASSERT_TRUE(recorder->latest().has_value()) << recorder->error().value_or("(no error)");
    settleRender();

    EXPECT_TRUE(notice->text().startsWith("已保存：")) << notice->text().toStdString();
    EXPECT_EQ(notice->colour(), theme::white(0.88));
    EXPECT_TRUE(links->isVisible());
    EXPECT_FALSE(hint->isVisible());
    auto* reveal = find<ui::FlatButton>("revealLatest");
    EXPECT_EQ(reveal->text(), "在文件管理器中显示 ↗");
    reveal->click();
    ASSERT_EQ(workspace.revealed.size(), 1u);
    EXPECT_EQ(workspace.revealed[0], std::vector<std::filesystem::path>{*recorder->latest()});
    find<ui::FlatButton>("openSaveFolder")->click();
    // This link opens the folder, while the one before it passes the path of the saved file
    // itself.
    EXPECT_EQ(workspace.opened, std::vector<std::filesystem::path>{folder});

    // The next countdown: the hint again, and the notice muted.
    recorder->setCountdownEnabled(true);
    button->click();
    ASSERT_TRUE(runUntil([&] { return recorder->phase() == Phase::countdown; }));
    settleRender();
    EXPECT_FALSE(links->isVisible());
    EXPECT_TRUE(hint->isVisible());
    EXPECT_EQ(notice->colour(), theme::muted());
    // During the countdown the button cancels. Nothing new was recorded, so the links to the
    // earlier file come back.
    button->click();
    settleRender();
    EXPECT_TRUE(links->isVisible());
}

TEST_F(WindowTest, TheAlertClearsTheErrorWhicheverWayItCloses)
{
    // The missing permission keeps the window from listing on its own, so the error arises from
    // the click in the loop and the alert is still hidden at first.
    capture.permission = false;
    capture.contentError = "X 服务器没有应答";
    openWindow();
    // One box serves every round, so the pointer is taken once, before the loop.
    QMessageBox* alert = view().alert().box();
    EXPECT_FALSE(alert->isVisible());

    struct Way {
        const char* name;
        std::function<void()> close;
        int permissionPanes;  // opened by this way
    };
    const Way ways[] = {
        {"知道了", [&] { view().alert().dismissButton()->click(); }, 0},
        {"打开权限设置", [&] { view().alert().permissionsButton()->click(); }, 1},
        {"Escape", [&] {
             // The key is sent to the box directly, so the test does not depend on the box having
             // keyboard focus.
             QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
             QCoreApplication::sendEvent(alert, &escape);
         }, 0},
        {"window closed", [&] { alert->close(); }, 0},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        // The counter grows over the rounds, so each way is judged by the difference. Escape, for
        // example, starts at 1 after the settings button and must end at 1.
        const int panesBefore = workspace.privacySettingsOpened;
        find<ui::FlatButton>("authorize")->click();
        ASSERT_TRUE(runUntil([&] { return alert->isVisible(); }));
        EXPECT_EQ(alert->text(), "录屏提示");
        EXPECT_EQ(alert->windowTitle(), "录屏提示");
        EXPECT_EQ(alert->informativeText().toStdString(), *recorder->error());
        EXPECT_NE(alert->informativeText().indexOf("X 服务器没有应答"), -1);
        EXPECT_EQ(view().alert().dismissButton()->text(), "知道了");
        EXPECT_EQ(view().alert().permissionsButton()->text(), "打开权限设置");

        way.close();
        settleRender();
        EXPECT_FALSE(recorder->error().has_value());
        EXPECT_FALSE(alert->isVisible());
        EXPECT_EQ(workspace.privacySettingsOpened - panesBefore, way.permissionPanes);
        // A render that still saw the old error could show the box again a little later, so some
        // time passes before the second look.
        runFor(30ms);
        EXPECT_FALSE(alert->isVisible()) << "the same message came back";
    }
}

// The settings are offered (under the first button and in the alert) only where a permission
// is why nothing can be read: no desktop portal, no sound server or a declined dialog have no
// setting to go to.
TEST_F(WindowTest, ThePermissionSettingsAreOfferedOnlyForAPermission)
{
    struct Case {
        const char* name;
        FailureCause cause;
        // The text expected under the first button, before any listing was tried.
        const char* rowText;
        // Whether the settings button is expected, both in the card and in the alert.
        bool settings;
    };
    const Case cases[] = {
        {"permission", FailureCause::permission, "首次使用需开启「屏幕与系统音频录制」权限。", true},
        {"no portal", FailureCause::noCaptureService, "暂时无法读取录制内容，点击上方按钮查看原因。", false},
        {"no display", FailureCause::noDisplay, "暂时无法读取录制内容，点击上方按钮查看原因。", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture.permission = false;
        // The cause goes into two fields because the row is checked before a listing is tried and
        // the alert after one has failed.
        capture.refusal = c.cause;
        capture.errorCause = c.cause;
        capture.contentError = "没有录屏接口";
        // openWindow() keeps a recorder that exists, so it is dropped here to begin each case
        // without the error and state of the last one.
        recorder.reset();
        openWindow();
        EXPECT_EQ(find<ui::ElidedLabel>("permissionText")->text(), c.rowText);
        EXPECT_EQ(find<ui::FlatButton>("openSettings")->isVisible(), c.settings);

        find<ui::FlatButton>("authorize")->click();
        QMessageBox* alert = view().alert().box();
        ASSERT_TRUE(runUntil([&] { return alert->isVisible(); }));
        EXPECT_TRUE(view().alert().dismissButton()->isVisible());
        EXPECT_EQ(view().alert().permissionsButton()->isVisible(), c.settings);
        view().alert().dismissButton()->click();
        settleRender();
        // The window refers to the recorder and must be gone before the next round resets that.
        window.reset();
    }

    // A start that fails for want of sound, or a declined dialog, is no permission either.
    capture.permission = true;
    capture.contentError.reset();
    // From here the listing succeeds and the start itself fails, with the error of the dialog and
    // the cause "declined".
    capture.asksInDialog = true;
    capture.dialogError = "已取消：没有在系统对话框中选择要录制的屏幕或窗口。";
    capture.errorCause = FailureCause::declined;
    recorder.reset();
    openWindow();
    ASSERT_TRUE(listed());
    recorder->start();
    QMessageBox* alert = view().alert().box();
    ASSERT_TRUE(runUntil([&] { return alert->isVisible(); }));
    EXPECT_FALSE(view().alert().permissionsButton()->isVisible());
    EXPECT_TRUE(view().alert().dismissButton()->isVisible());
}

// Where the desktop does not minimise windows (tiling ones), the note says the window stays in
// the picture of its screen instead of promising to hide it.
TEST_F(WindowTest, TheSourceNoteSaysWhetherTheWindowHidesItself)
{
    for (const bool minimises : {true, false}) {
        SCOPED_TRACE(minimises ? "minimises" : "tiles");
        workspace.minimises = minimises;
        // A new recorder for each kind of desktop, since openWindow() would go on with the old
        // one.
        recorder.reset();
        openWindow();
        EXPECT_EQ(find<ui::ElidedLabel>("sourceNote")->text(),
                  minimises ? "自动隐藏Tarvo录屏自身窗口。" : "此桌面不能自动隐藏窗口，录制画面中会包含本窗口。");
        // In window mode the note is the same on both desktops, because this window is not in the
        // picture of another one.
        recorder->setWindowMode(true);
        settleRender();
        EXPECT_EQ(find<ui::ElidedLabel>("sourceNote")->text(), "仅录所选窗口；电脑声音来自系统播放。");
        window.reset();
    }
}

TEST_F(WindowTest, TheAlertClosesWhenTheErrorIsClearedElsewhere)
{
    capture.permission = false;
    capture.contentError = "X 服务器没有应答";
    openWindow();
    QMessageBox* alert = view().alert().box();
    find<ui::FlatButton>("authorize")->click();
    ASSERT_TRUE(runUntil([&] { return alert->isVisible(); }));

    // A successful listing clears the error: the alert has nothing left to say.
    capture.contentError.reset();
    // Called on the recorder and not through the alert, so the box can close only by following the
    // recorder's state.
    recorder->loadSources();
    ASSERT_TRUE(listed());
    EXPECT_FALSE(alert->isVisible());
    EXPECT_FALSE(recorder->error().has_value());
}

// The lines a label shows its text in: each paragraph laid out at the label's width and font,
// as the label wraps it.
std::vector<QString> shownLines(const QLabel& label)
{
    std::vector<QString> lines;
    const qreal width = label.contentsRect().width();
    // The text is split first because QTextLayout does not break a line at a newline character.
    for (const QString& paragraph : label.text().split('\n')) {
        QTextLayout layout(paragraph, label.font());
        QTextOption option;
        option.setWrapMode(QTextOption::WordWrap);
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            // The width has to be set before the line is read or the next one created: it decides
            // how much text the line takes.
            line.setLineWidth(width);
            // Trimmed, so that a space left at the break does not count as a character of the
            // line.
            lines.push_back(paragraph.mid(line.textStart(), line.textLength()).trimmed());
        }
        layout.endLayout();
    }
    return lines;
}

// A message of a few lines is wrapped where it reads well: no line of it is a lone character
// or two (a "面。" under its sentence), whatever follows the first sentence. Saved as a
// screenshot of each.
TEST_F(WindowTest, TheAlertLeavesNoCharacterAloneOnALine)
{
    // The reasons differ in length and in their mix of Chinese and Latin text, so the breaks fall
    // in different places.
    const char* const reasons[] = {
        "X 服务器连接已断开（Connection terminated）",
        "录制的窗口已被关闭",
        "保存位置磁盘空间不足（低于 250 MB），已自动停止并保存。",
        "声音服务器断开了连接，录制在此处结束，之前录下的画面和声音都已保存在文件中（Connection terminated）",
    };
    openWindow();
    ASSERT_TRUE(listed());
    QMessageBox* alert = view().alert().box();
    int shot = 0;
    for (const char* reason : reasons) {
        SCOPED_TRACE(reason);
        ASSERT_TRUE(startRecording());
        ASSERT_TRUE(capture.failLiveStream(reason));
        // Both are awaited: the alert to be measured, and the idle phase because the next round
        // starts another recording.
        ASSERT_TRUE(runUntil([&] { return alert->isVisible() && recorder->phase() == Phase::idle; }));
        settleRender();
        // This is the name Qt itself gives the label of the informative text. It is an internal
        // name, hence the check for null.
        const auto* label = alert->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
        ASSERT_NE(label, nullptr);
        // The alert shows the message unchanged, so its newlines are those of the recorder's text.
        EXPECT_EQ(label->text().toStdString(), *recorder->error());
        const auto lines = shownLines(*label);
        std::string shown;
        for (const QString& line : lines)
            shown += "[" + line.toStdString() + "]";
        // At least three characters are needed: "面。" has two and fails, "画面。" has three and
        // passes. The failure prints all the lines in brackets to show where the breaks fell.
        for (const QString& line : lines)
            EXPECT_GT(line.size(), 2) << "a line of " << line.size() << " characters: " << shown;
        saveScreenshot(alert->grab(), QStringLiteral("alert-%1").arg(++shot));
        // Dismissing clears the error, so the wait in the next round is for a new alert and not
        // for this one.
        view().alert().dismissButton()->click();
        settleRender();
    }
}

}  // namespace
}  // namespace tarvo::test
