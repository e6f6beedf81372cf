/*
 * Builds the sentences the recorder shows when they depend on a value: a length, a file name, a
 * count or a start time. The functions keep no state between calls. Lengths in seconds are
 * formatted by clockText, on which timeLeftText and savedNotice rely, while savedNotice and
 * pausedNotice also take a clock that the caller has already formatted.
 */
#include "session/RecorderTexts.h"

#include "session/RecordingTiming.h"
#include "storage/FormatBytes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

namespace tarvo::texts {

// Splits whole seconds into fields: 3725.9 is cut to 3725, which gives 1 hour, 62 % 60 = 2 minutes
// and 5 seconds, so "01:02:05".
std::string clockText(double seconds)
{
    // Hours past this would not fit the counter; no recording gets near it.
    constexpr double kLongest = static_cast<double>(std::numeric_limits<int64_t>::max() / 2);
    // The cap comes before the cast because converting a double beyond the range of int64_t is
    // undefined. NaN fails the comparison with 0 and so counts as 0.
    const int64_t s = seconds > 0 ? static_cast<int64_t>(std::trunc(std::min(seconds, kLongest))) : 0;
    char text[48];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                  static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
    return text;
}

std::string savedNotice(const std::string& name, const std::string& clock, std::optional<int64_t> size,
                        int64_t dropped, RecordedAs recorded, std::optional<double> soundMissingAfter,
                        bool microphoneLost, bool chosenApplicationsSilent)
{
    std::string notice = "已保存：" + name + " · " + clock;
    if (size && *size >= 1)
        notice += " · " + formatBytes(*size);
    // At most one piece of advice is added, frame rate first: 12 frames dropped at 60 FPS suggest
    // 30 FPS whatever the quality was.
    if (dropped >= 1) {
        notice += "（" + std::to_string(dropped) + " 帧丢弃";
        if (recorded.fps > 30)
            notice += "，可改用 30 FPS";
        else if (recorded.quality != Quality::compatible)
            notice += "，可改用兼容画质";
        notice += "）";
    }
    if (soundMissingAfter)
        notice += "（系统声音在 " + clockText(*soundMissingAfter) + " 后中断）";
    if (microphoneLost)
        notice += "（麦克风已断开）";
    if (chosenApplicationsSilent)
        notice += "（所选应用在录制期间没有发出声音）";
    return notice;
}

std::string keptBeforeFailure(const std::string& name, const std::string& cause)
{
    return "录制因写入失败而中断，已保存此前录下的画面：" + name + "\n" + cause;
}

std::string repairedNotice(std::size_t count, const std::string& name)
{
    if (count == 1)
        return "已恢复上次中断的录屏：" + name;
    return "已恢复 " + std::to_string(count) + " 个中断的录屏";
}

std::string refusedRepairNotice(const std::string& name, const std::string& reason)
{
    return "未能修复中断的录屏：" + name + "：" + reason + "，文件保持原样";
}

std::string pausedNotice(const std::string& clock) { return "已暂停 · " + clock; }

std::string scheduledNotice(std::chrono::system_clock::time_point at, std::chrono::system_clock::time_point now)
{
    const int days = daysBetween(now, at);
    std::string when;
    // Each case brings its own spacing, since 明天 follows 将于 directly but a bare time or date needs
    // a space. A negative day count takes the dated form too.
    if (days == 0) {
        when = " " + timeOfDayText(at);
    } else if (days == 1) {
        when = "明天 " + timeOfDayText(at);
    } else {
        const std::time_t t = std::chrono::system_clock::to_time_t(at);
        std::tm local{};
        localtime_r(&t, &local);
        char date[16];
        std::strftime(date, sizeof date, "%Y-%m-%d", &local);
        when = " " + std::string(date) + " " + timeOfDayText(at);
    }
    return "将于" + when + " 开始录制";
}

std::string timeLeftText(double seconds) { return "还有 " + clockText(seconds); }

std::string lateStartText(int minutes) { return "（晚于计划 " + std::to_string(minutes) + " 分钟开始）"; }

}  // namespace tarvo::texts
