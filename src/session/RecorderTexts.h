#pragma once

#include "encoding/Quality.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// The words the recorder shows, in one place so that they stay consistent.
namespace tarvo::texts {

inline constexpr const char* kIdleNotice = "原生像素录制，让文字和细节保持清楚。";
inline constexpr const char* kNativeSize = "原生分辨率";
inline constexpr const char* kRecordingNotice = "正在录制 · 可在系统托盘或按 Ctrl+Shift+S 停止";
// The command line has no tray and no shortcut.
inline constexpr const char* kRecordingNoticeInTerminal = "正在录制 · 按 Ctrl+C 停止";
inline constexpr const char* kDefaultInput = "默认输入设备";
inline constexpr const char* kStartFailed = "录制未能开始：";
inline constexpr const char* kInterrupted = "录制已中断，已保存已录制的画面。\n";
inline constexpr const char* kSaveFailed = "保存失败：";
inline constexpr const char* kSaveFailedHint = "\n请检查保存位置和可用磁盘空间。";
inline constexpr const char* kLowSpaceReason = "保存位置磁盘空间不足（低于 250 MB），已自动停止并保存。";
inline constexpr const char* kNoWindow = "当前没有可录制的窗口，请先打开目标窗口后点击刷新。";
inline constexpr const char* kNoDisplay = "未检测到可用显示器，请点击刷新或检查录屏权限。";
inline constexpr const char* kWindowClosed = "所选窗口已关闭，请刷新后重新选择。";
inline constexpr const char* kUnsupportedSettings = "当前设备不支持这组编码参数，请切换画质或降低帧率。";
inline constexpr const char* kNoRegion = "还没有选择要录制的区域，请点击「选择区域…」在屏幕上框选。";
inline constexpr const char* kRegionOutsideDisplay = "所选区域已超出显示器范围（显示器可能已变小），请重新选择区域。";
inline constexpr const char* kDisplayGone = "所选显示器已断开，请刷新后重新选择。";
inline constexpr const char* kListingFailed =
    "无法读取录制内容。请在系统设置中允许Tarvo录屏录制屏幕，并确认图形桌面可用，然后重新打开应用。";
inline constexpr const char* kPowerAssertionName = "Tarvo录屏正在录制";
inline constexpr const char* kUnnamedFile = "录屏文件";
inline constexpr const char* kDeletedWhileRecording = "录屏文件在录制过程中被删除，本次录制没有保存。";

// Timed recording.
inline constexpr const char* kStartInThePast = "定时开始的时间已经过去，请重新设置。";
inline constexpr const char* kStopBeforeStart = "定时停止的时间必须晚于开始的时间，请重新设置。";
inline constexpr const char* kNoLength = "录制时长必须大于 0，请重新设置。";
inline constexpr const char* kScheduledStartFailed = "定时录制未能开始：";
inline constexpr const char* kEndedAsPlanned = "（按计划结束）";

// "将于 14:30 开始录制", "将于明天 14:30 开始录制", or with the date when it is further away:
// "将于 2027-01-07 14:30 开始录制", as seen at `now`.
std::string scheduledNotice(std::chrono::system_clock::time_point at, std::chrono::system_clock::time_point now);
// "还有 HH:MM:SS".
std::string timeLeftText(double seconds);
// "（晚于计划 12 分钟开始）": a scheduled start that came late, by whole minutes.
std::string lateStartText(int minutes);

// After start-up repaired recordings a crash had left: "已恢复上次中断的录屏：" name for one,
// "已恢复 N 个中断的录屏" for several.
std::string repairedNotice(std::size_t count, const std::string& name);
// A file the start-up repair could not finish, left as it was: "未能修复中断的录屏：" name, the reason.
std::string refusedRepairNotice(const std::string& name, const std::string& reason);

// A write failure (a full disk, a lost drive) ended the recording, and the file keeps what was
// recorded before it: "录制因写入失败而中断，已保存此前录下的画面：" name, then the cause.
std::string keptBeforeFailure(const std::string& name, const std::string& cause);

// "已暂停 · " and the recorded time.
std::string pausedNotice(const std::string& clock);

// "HH:MM:SS" of whole seconds (truncated; negative counts as 0). Hours grow past 99.
std::string clockText(double seconds);

// What was recorded, for the advice after dropped frames.
struct RecordedAs {
    int fps = 60;
    Quality quality = Quality::clear;
};

// "已保存：" name " · " clock, then " · " size when the size is known and not 0, then the
// dropped-frame count when frames were dropped (with the lighter setting to try: 30 FPS, at
// 30 FPS 兼容, at 30 FPS 兼容 none), then "（系统声音在 HH:MM:SS 后中断）" when the system sound
// stopped arriving that many seconds into the recording, then "（麦克风已断开）" when the
// recorded input went away during the recording, then "（所选应用在录制期间没有发出声音）" when the
// applications chosen to record played nothing.
std::string savedNotice(const std::string& name, const std::string& clock, std::optional<int64_t> size,
                        int64_t dropped, RecordedAs recorded, std::optional<double> soundMissingAfter = std::nullopt,
                        bool microphoneLost = false, bool chosenApplicationsSilent = false);

}  // namespace tarvo::texts
