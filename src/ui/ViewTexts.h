#pragma once

#include "session/Phase.h"
#include "session/RecordingTiming.h"
#include "ui/Icons.h"

#include <QString>

#include <filesystem>
#include <string>

namespace tarvo {
struct Display;
struct Rect;
struct Window;
}

// The texts the main window derives from the recorder, as pure functions of the fields they
// read, and the fixed texts it shows.
namespace tarvo::ui::texts {

inline constexpr const char* kBrand = "Tarvo录屏";
inline constexpr const char* kVersion = "Tarvo录屏  1.1.0";  // two spaces before the number
inline constexpr const char* kCurrentPage = "录制工作台";
inline constexpr const char* kMyRecordings = "我的录屏";
inline constexpr const char* kMotto = "每一处细节\n都值得清楚记录。";
inline constexpr const char* kLocalRecording = "本地录制 · 原生画质";
inline constexpr const char* kTitle = "清晰记录，轻松开拍。";
inline constexpr const char* kSubtitle = "原生分辨率 / 高画质 / 电脑声音";
inline constexpr const char* kShortcutHint = "快捷键 Ctrl+Shift+R 开始 / Ctrl+Shift+S 停止 / Ctrl+Shift+P 暂停（应用内） · 系统托盘随时启停";
// Where the desktop gives the keys from any program.
inline constexpr const char* kShortcutHintEverywhere = "快捷键 Ctrl+Shift+R 开始 / Ctrl+Shift+S 停止 / Ctrl+Shift+P 暂停 · 系统托盘随时启停";

// What the running desktop offers for starting and stopping besides the window's own button.
struct StopWays {
    bool keysEverywhere = false;    // the recording keys are bound for every program
    bool tray = true;               // a tray (X11's, or a StatusNotifierWatcher) shows the icon
    bool sharingIndicator = false;  // the desktop shows its own "stop sharing" while it casts
    friend bool operator==(const StopWays&, const StopWays&) = default;
};
// The footer's hint: the keys (in the window only unless bound everywhere), and the tray where
// there is one, else the other ways to stop (the desktop's indicator, `tarvo-capture stop`,
// which a custom shortcut of the desktop can run).
QString shortcutHint(const StopWays& ways);
// The notice while recording: how to stop it here.
std::string recordingNotice(const StopWays& ways);
inline constexpr const char* kRevealLatest = "在文件管理器中显示 ↗";
inline constexpr const char* kOpenSaveFolder = "打开保存目录";
inline constexpr const char* kOpenFolder = "打开目录";
inline constexpr const char* kPause = "暂停";
// The timing popup.
inline constexpr const char* kTiming = "定时";
inline constexpr const char* kTimingStart = "开始";
inline constexpr const char* kTimingStop = "停止";
inline constexpr const char* kStartAtOnce = "立即";
inline constexpr const char* kStartAtTime = "定时开始";
inline constexpr const char* kStopByHand = "手动";
inline constexpr const char* kStopAfterLength = "录制时长";
inline constexpr const char* kStopAtTime = "定时停止";
inline constexpr const char* kTimingHint = "到时自动开始，不倒计时；开始时间今天已过则为明天。定时期间保持电脑不休眠。";
inline constexpr const char* kResume = "继续";
inline constexpr const char* kChangeFolder = "更改";
// The folder dialog's accept button.
inline constexpr const char* kFolderPrompt = "保存到这里";
inline constexpr const char* kAlertTitle = "录屏提示";
inline constexpr const char* kAlertDismiss = "知道了";
inline constexpr const char* kAlertOpenPermissions = "打开权限设置";
inline constexpr const char* kNoWindows = "当前没有可录制的其他窗口，请打开目标窗口后点击刷新。";
inline constexpr const char* kRefreshTooltip = "刷新屏幕和窗口";
inline constexpr const char* kOpenSettings = "前往系统设置";
inline constexpr const char* kChooseRegion = "选择区域…";

// The status pill: "准备就绪", "已定时 · 还有 00:12:05" (scheduled, `clockText` is the time
// left), "倒计时 3 秒", "正在启动", "正在录制 · 00:01:05", "已暂停 · 00:01:05", "正在保存…".
QString statusText(Phase phase, int countdown, const std::string& clockText);

// What the view finder says under its clock.
struct PreviewFacts {
    Phase phase = Phase::idle;
    bool hasDisplays = false;
    std::string actualSize;
    int fps = 60;
    std::string liveFileSizeText;
    std::string selectionName;
};
QString previewSubtitle(const PreviewFacts& facts);

// The main action button by phase.
struct ActionLook {
    Symbol icon;
    QString text;
    bool stops = false;  // red: pressing it stops the recording
};
// `scheduling`: a start time is set, so that the button schedules rather than starts.
ActionLook actionLook(Phase phase, int countdown, bool scheduling = false);
// The footer's "定时" button: "定时", or what is set, "定时 · 14:30 开始 · 录 1 小时 30 分",
// "定时 · 到 15:00 停止".
QString timingSummary(const RecordingTiming& timing);
// Disabled while starting or saving, and while sources are being read.
bool actionEnabled(Phase phase, bool loading);

// The folder for people: the home folder at its start shown as "~".
QString folderText(const std::filesystem::path& folder, const std::filesystem::path& home);

// A window menu item: application, " · ", title ("窗口" when untitled); the separator stays
// when the window has no application.
QString windowItemText(const Window& window);

QString authorizeText(bool loading);
// Under the first button while nothing is listed: the permission's state when a permission
// decides, else that the button tells why nothing can be read.
QString permissionText(bool granted, bool permissionMissing);
// `hidesItself`: the desktop minimises the window while its screen is recorded.
QString sourceNote(bool windowMode, bool hidesItself);
// What the file will hold of sound: the microphone's line while it is on, mixed with the
// system sound into one track, or (`keepsSourcesApart`, 剪辑母版) besides on a track each; with
// the system sound limited to chosen applications, that only they are heard.
QString audioExplanation(bool systemSound, bool microphone = false, bool keepsSourcesApart = false,
                         bool chosenApplications = false);
// The choice of whose sound to record: everything.
inline constexpr const char* kAllSound = "全部声音";

// A region menu item for `display` (`screenName` as sources::screenName gives it):
// "上次的区域 · 1280×720 · 显示器 名称" for a region that fits it; else that one must be chosen.
QString regionItemText(const Rect* region, const Display& display, const std::string& screenName);
// Under the region menu: what the user must do when the chosen display has no region that fits
// it, else the display's note.
QString regionNote(const Rect* region, const Display* display, bool hidesItself);

}  // namespace tarvo::ui::texts
