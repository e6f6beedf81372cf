#pragma once

#include "session/RecordingSession.h"

#include <string>
#include <vector>

namespace tarvo {
class Recorder;
}

// What the "录制" menu and the tray show, as pure functions of the recorder's fields, so the
// widgets only copy these values and the rules can be checked case by case.
namespace tarvo::shell {

inline constexpr const char* kAppName = "Tarvo录屏";
inline constexpr const char* kRecordMenuTitle = "录制";
inline constexpr const char* kStart = "开始录制";
inline constexpr const char* kStop = "停止并保存";
inline constexpr const char* kCancelCountdown = "取消倒计时";
inline constexpr const char* kCancelSchedule = "取消定时";
inline constexpr const char* kRevealLatest = "在文件管理器中显示最近录屏";
inline constexpr const char* kShowWindow = "显示主窗口";
inline constexpr const char* kOpenFolder = "打开保存目录";
inline constexpr const char* kChooseSourceAgain = "下次录制时重新选择屏幕或窗口";
inline constexpr const char* kOpenPermissions = "打开录屏权限设置…";
inline constexpr const char* kQuit = "退出Tarvo录屏";
inline constexpr const char* kSaving = "保存中";
inline constexpr const char* kPaused = "已暂停";
inline constexpr const char* kPause = "暂停录制";
inline constexpr const char* kResume = "继续录制";
inline constexpr const char* kResumed = "继续录制";
// The pause key's name in the desktop's shortcut settings, where one name serves both ways.
inline constexpr const char* kPauseOrResume = "暂停或继续录制";

// The notice when global keys are held by another program: "全局快捷键 Ctrl+Shift+S 已被其他程序占用，
// 仅在本窗口内有效", the keys joined by "、".
std::string globalKeysTakenNotice(const std::vector<std::string>& keys);

// The recorder fields the menus and the tray depend on; equal snapshots show the same.
struct ShellState {
    Phase phase = Phase::idle;
    bool startTask = false;  // a start is being checked before its countdown
    bool loading = false;
    bool hasLatest = false;
    bool permissionMissing = false;  // the settings that would grant it are offered
    int countdown = 3;
    std::string clockText = "00:00:00";
    std::string liveFileSizeText;
    // Scheduled: "将于 14:30 开始录制" and the time left, "还有 00:12:05".
    std::string scheduledNotice;
    std::string timeLeft;

    static ShellState of(const Recorder& recorder);
    // Which actions the session allows in this state.
    RecordingSession session() const { return RecordingSession(phase, startTask); }
    bool operator==(const ShellState&) const = default;
};

// The first line of the tray menu: "Tarvo录屏 · " and what the session is doing.
std::string menuStatusTitle(const ShellState& state);

// The text beside the tray symbol: the clock while recording, the seconds left of a countdown,
// the time left of a schedule, "保存中" while saving, nothing otherwise.
std::string trayLabel(const ShellState& state);

// The tray's symbol: the outline record symbol, the filled one while recording, the pause
// symbol while paused.
enum class TraySymbol { idle, recording, paused };
TraySymbol traySymbol(const ShellState& state);

// Which items of the "录制" menu can be chosen (all of them are always there).
struct RecordMenuEnabled {
    bool start = false;
    bool stop = false;
    bool pause = false;  // pause or resume, as the item says
    bool revealLatest = false;
    bool openFolder = true;
    bool operator==(const RecordMenuEnabled&) const = default;
};
RecordMenuEnabled recordMenuEnabled(const ShellState& state);

// The tray menu's items, top to bottom.
enum class TrayItem {
    status,  // menuStatusTitle, never selectable
    separator,
    stop,
    pause,
    resume,
    cancelCountdown,
    cancelSchedule,
    start,
    revealLatest,
    showWindow,
    openFolder,
    openPermissions,
    quit,
};
struct TrayEntry {
    TrayItem item;
    bool enabled = true;
    bool operator==(const TrayEntry&) const = default;
};
// Only the items present in this state, each with whether it can be chosen.
std::vector<TrayEntry> trayMenu(const ShellState& state);
// Every item the tray menu can hold, in its order (the two separators included).
const std::vector<TrayItem>& allTrayItems();
// The fixed text of an item; the status line and separators have none.
const char* trayItemText(TrayItem item);

}  // namespace tarvo::shell
