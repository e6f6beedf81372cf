/*
 * Checks the functions that turn the recorder's phase, the folder, a window or the desktop's
 * abilities into the words and button looks shown to the user. The tests are mostly tables: each
 * row puts the inputs beside the exact text expected, and a loop calls the function once per row.
 * They call plain functions with plain values, so no window or recorder has to be set up, and no
 * test depends on another. Separators and punctuation are compared too, so a change of wording has
 * to be made here as well.
 */
#include "platform/CaptureService.h"
#include "ui/ViewTexts.h"

#include <gtest/gtest.h>

namespace tarvo::ui {
namespace {

using texts::PreviewFacts;

TEST(ViewTexts, StatusTextNamesEveryPhase)
{
    struct Case {
        Phase phase;
        int countdown;
        const char* clock;
        const char* expected;
    };
    // The countdown and clock are filled in for every phase to show where they are ignored. The
    // number appears during the countdown alone, and the clock while recording or paused; saving
    // is given 00:01:05 and leaves it out.
    const Case cases[] = {
        {Phase::idle, 3, "00:00:00", "准备就绪"},
        {Phase::countdown, 3, "00:00:00", "倒计时 3 秒"},
        {Phase::countdown, 1, "00:00:00", "倒计时 1 秒"},
        {Phase::starting, 3, "00:00:00", "正在启动"},
        {Phase::recording, 3, "00:01:05", "正在录制 · 00:01:05"},
        {Phase::paused, 3, "00:01:05", "已暂停 · 00:01:05"},
        {Phase::saving, 3, "00:01:05", "正在保存…"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(texts::statusText(c.phase, c.countdown, c.clock).toStdString(), c.expected);
}

TEST(ViewTexts, PreviewSubtitleByPhase)
{
    struct Case {
        PreviewFacts facts;
        const char* expected;
    };
    // While idle or starting, the flag after the phase picks between the source's text (true) and
    // the fixed line about native pixels (false). Recording and paused join resolution, frame rate
    // and file size, and an empty size drops its separator too, giving "1920 × 1080 · 60 FPS".
    // Countdown and saving use fixed sentences whatever the other facts are.
    const Case cases[] = {
        {{Phase::idle, false, "原生分辨率", 60, "", "显示器 · 320 × 180"}, "原生像素 · 不缩小画面"},
        {{Phase::idle, true, "原生分辨率", 60, "", "显示器 · 320 × 180"}, "显示器 · 320 × 180"},
        {{Phase::starting, true, "原生分辨率", 60, "", "终端 · 编译日志"}, "终端 · 编译日志"},
        {{Phase::starting, false, "原生分辨率", 60, "", "终端 · 编译日志"}, "原生像素 · 不缩小画面"},
        {{Phase::countdown, true, "原生分辨率", 60, "", "草稿"}, "即将开始录制 · 可随时取消"},
        {{Phase::recording, true, "1920 × 1080", 60, "", "草稿"}, "1920 × 1080 · 60 FPS"},
        {{Phase::recording, true, "1920 × 1080", 30, "12.3 MB", "草稿"}, "1920 × 1080 · 30 FPS · 12.3 MB"},
        {{Phase::paused, true, "1920 × 1080", 30, "12.3 MB", "草稿"}, "1920 × 1080 · 30 FPS · 12.3 MB"},
        {{Phase::saving, true, "1920 × 1080", 60, "12.3 MB", "草稿"}, "正在写入视频索引，请勿强退…"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(texts::previewSubtitle(c.facts).toStdString(), c.expected);
}

TEST(ViewTexts, ActionButtonByPhase)
{
    struct Case {
        Phase phase;
        int countdown;
        Symbol icon;
        const char* text;
        bool stops;
    };
    // The button stops a recording in two phases, recording and paused. During the countdown it
    // cancels instead, so stops is false there although the icon is no longer the record circle.
    // Starting and saving keep that circle and change the text.
    const Case cases[] = {
        {Phase::idle, 3, Symbol::recordCircle, "开始录制", false},
        {Phase::countdown, 3, Symbol::xmark, "取消倒计时 · 3", false},
        {Phase::countdown, 2, Symbol::xmark, "取消倒计时 · 2", false},
        {Phase::countdown, 1, Symbol::xmark, "取消倒计时 · 1", false},
        {Phase::starting, 3, Symbol::recordCircle, "正在启动…", false},
        {Phase::recording, 3, Symbol::stopFill, "停止并保存", true},
        {Phase::paused, 3, Symbol::stopFill, "停止并保存", true},
        {Phase::saving, 3, Symbol::recordCircle, "正在保存…", false},
    };
    for (const Case& c : cases) {
        const auto look = texts::actionLook(c.phase, c.countdown);
        EXPECT_EQ(look.icon, c.icon) << c.text;
        EXPECT_EQ(look.text.toStdString(), c.text);
        EXPECT_EQ(look.stops, c.stops) << c.text;
    }
}

TEST(ViewTexts, ActionIsDisabledWhileStartingSavingOrLoading)
{
    // The phases are listed by hand, so a new one has to be added here to be covered.
    for (const Phase phase :
         {Phase::idle, Phase::countdown, Phase::starting, Phase::recording, Phase::paused, Phase::saving}) {
        // The second argument of actionEnabled overrides the phase: when it is true the button is
        // disabled even in phases that would otherwise allow it.
        const bool busy = phase == Phase::starting || phase == Phase::saving;
        EXPECT_EQ(texts::actionEnabled(phase, false), !busy) << static_cast<int>(phase);
        EXPECT_FALSE(texts::actionEnabled(phase, true)) << static_cast<int>(phase);
    }
}

TEST(ViewTexts, FolderShowsTheHomeFolderAsTilde)
{
    struct Case {
        const char* folder;
        const char* home;
        const char* expected;
    };
    // A slash at the end of the home folder makes no difference: "/home/demo/" still leaves
    // "~/Videos/Tarvo录屏" with its single slash. The home folder itself becomes a bare "~", and an
    // empty home leaves the path as it is.
    const Case cases[] = {
        {"/Users/demo/Movies/Tarvo录屏", "/Users/demo", "~/Movies/Tarvo录屏"},
        {"/home/demo/Videos/Tarvo录屏", "/home/demo/", "~/Videos/Tarvo录屏"},
        {"/home/demo", "/home/demo", "~"},
        {"/Volumes/Backup/录屏", "/Users/demo", "/Volumes/Backup/录屏"},
        // Only the home folder itself, not a sibling that begins with its name, nor a path
        // that contains it further in.
        {"/home/demo2/Videos", "/home/demo", "/home/demo2/Videos"},
        {"/mnt/home/demo/Videos", "/home/demo", "/mnt/home/demo/Videos"},
        // A home of "/" (a service account) would otherwise turn every slash into "~".
        {"/srv/videos", "/", "/srv/videos"},
        {"/srv/videos", "", "/srv/videos"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(texts::folderText(c.folder, c.home).toStdString(), c.expected) << c.folder << " in " << c.home;
}

TEST(ViewTexts, WindowItemKeepsTheSeparatorWithoutAnApplication)
{
    // The three windows cover a title with an application, a title alone, and an application
    // alone.
    Window terminal;
    terminal.title = "编译日志";
    terminal.owningApplication = RunningApplication{"终端", "org.example.terminal", 1};
    Window draft;
    draft.title = "草稿";
    Window untitled;
    untitled.owningApplication = RunningApplication{"终端", "org.example.terminal", 1};

    EXPECT_EQ(texts::windowItemText(terminal).toStdString(), "终端 · 编译日志");
    // The leading separator is expected: the application's part is simply empty. A missing title,
    // in contrast, is replaced by the word "窗口" below.
    EXPECT_EQ(texts::windowItemText(draft).toStdString(), " · 草稿");
    EXPECT_EQ(texts::windowItemText(untitled).toStdString(), "终端 · 窗口");
}

}  // namespace
}  // namespace tarvo::ui

// The hint and the recording notice name only what the desktop offers: the tray where there is
// one, the keys as the window's own until they are bound everywhere, and else the desktop's
// sharing indicator and the command a custom shortcut can run.
TEST(ViewTexts, StopTextsNameOnlyWhatTheDesktopOffers)
{
    struct Case {
        tarvo::ui::texts::StopWays ways;
        const char* hint;
        const char* notice;
    };
    // Keys that work only in the window add "（应用内）" to the hint. With a tray the hint ends by
    // naming it; without one it names the command, preceded by the sharing indicator if there is
    // one. The notice is shorter: once the keys work everywhere and there is no tray, it gives the
    // key alone, even though the hint still lists the other ways.
    const Case cases[] = {
        {{.keysEverywhere = true, .tray = true},
         "快捷键 Ctrl+Shift+R 开始 / Ctrl+Shift+S 停止 / Ctrl+Shift+P 暂停 · 系统托盘随时启停",
         "正在录制 · 可在系统托盘或按 Ctrl+Shift+S 停止"},
        {{.keysEverywhere = false, .tray = true},
         "快捷键 Ctrl+Shift+R 开始 / Ctrl+Shift+S 停止 / Ctrl+Shift+P 暂停（应用内） · 系统托盘随时启停",
         "正在录制 · 可在系统托盘或本窗口停止"},
        {{.keysEverywhere = true, .tray = false, .sharingIndicator = true},
         "快捷键 Ctrl+Shift+R 开始 / Ctrl+Shift+S 停止 / Ctrl+Shift+P 暂停 · 录制时也可用桌面的屏幕共享指示或 tarvo-capture stop 停止",
         "正在录制 · 按 Ctrl+Shift+S 停止"},
        // GNOME: no tray, no GlobalShortcuts portal.
        {{.keysEverywhere = false, .tray = false, .sharingIndicator = true},
         "快捷键 Ctrl+Shift+R 开始 / Ctrl+Shift+S 停止 / Ctrl+Shift+P 暂停（应用内） · 录制时也可用桌面的屏幕共享指示或 tarvo-capture stop 停止",
         "正在录制 · 可在本窗口、桌面的屏幕共享指示或用 tarvo-capture stop 停止"},
        {{.keysEverywhere = false, .tray = false, .sharingIndicator = false},
         "快捷键 Ctrl+Shift+R 开始 / Ctrl+Shift+S 停止 / Ctrl+Shift+P 暂停（应用内） · 录制时也可用 tarvo-capture stop 停止",
         "正在录制 · 可在本窗口或用 tarvo-capture stop 停止"},
    };
    for (const auto& c : cases) {
        // Rows have no name of their own, so the expected notice, which differs in each,
        // identifies the failing one.
        SCOPED_TRACE(c.notice);
        EXPECT_EQ(tarvo::ui::texts::shortcutHint(c.ways).toStdString(), c.hint);
        EXPECT_EQ(tarvo::ui::texts::recordingNotice(c.ways), c.notice);
    }
    // Where the desktop offers the tray and the keys, the texts are the fixed ones the window starts with.
    EXPECT_EQ(tarvo::ui::texts::shortcutHint({.keysEverywhere = false, .tray = true}), QString::fromUtf8(tarvo::ui::texts::kShortcutHint));
    EXPECT_EQ(tarvo::ui::texts::shortcutHint({.keysEverywhere = true, .tray = true}), QString::fromUtf8(tarvo::ui::texts::kShortcutHintEverywhere));
}
