/*
 * Derives the texts, symbol and entries of the menus and the tray from a ShellState.
 * ShellState::of is the one place here that reads the recorder; the rest work from that snapshot
 * or from plain values, so equal input gives equal output. trayMenu picks the entries for the
 * moment, while allTrayItems fixes the order they have to follow.
 */
#include "app/ShellTexts.h"

#include "session/Recorder.h"

namespace tarvo::shell {

ShellState ShellState::of(const Recorder& recorder)
{
    return ShellState{
        .phase = recorder.phase(),
        .paused = recorder.paused(),
        .loading = recorder.loading(),
        .hasLatest = recorder.latest().has_value(),
        .permissionMissing = recorder.permissionMissing(),
        .countdown = recorder.countdown(),
        .clockText = recorder.clockText(),
        .liveFileSizeText = recorder.liveFileSizeText(),
    };
}

std::string menuStatusTitle(const ShellState& state)
{
    const std::string prefix = std::string(kAppName) + " · ";
    switch (state.phase) {
    case Phase::idle:
        return prefix + "准备就绪";
    case Phase::countdown:
        return prefix + "倒计时 " + std::to_string(state.countdown) + " 秒";
    case Phase::starting:
        return prefix + "正在启动…";
    case Phase::recording: {
        std::string text = prefix + (state.paused ? "已暂停 " : "正在录制 ") + state.clockText;
        // With no size text the separator is left out as well, and the line ends at the clock.
        if (!state.liveFileSizeText.empty())
            text += " · " + state.liveFileSizeText;
        return text;
    }
    case Phase::saving:
        return prefix + "正在保存…";
    }
    return prefix;
}

std::string trayLabel(const ShellState& state)
{
    switch (state.phase) {
    case Phase::recording:
        // At 00:01:13 this gives "00:01:13" while running and "已暂停 00:01:13" while paused.
        return state.paused ? std::string(kPaused) + " " + state.clockText : state.clockText;
    case Phase::countdown:
        return std::to_string(state.countdown);
    case Phase::saving:
        return kSaving;
    // No label in these phases; TrayIcon then puts the application's name in the tooltip.
    case Phase::idle:
    case Phase::starting:
        break;
    }
    return {};
}

TraySymbol traySymbol(const ShellState& state)
{
    // Countdown, starting and saving share the idle symbol, since nothing is being captured into a
    // running clock yet or any more.
    if (state.phase != Phase::recording)
        return TraySymbol::idle;
    return state.paused ? TraySymbol::paused : TraySymbol::recording;
}

RecordMenuEnabled recordMenuEnabled(const ShellState& state)
{
    // Loading holds back only the start; the latest recording can still be revealed meanwhile.
    const bool idle = state.phase == Phase::idle;
    return RecordMenuEnabled{
        .start = idle && !state.loading,
        .stop = state.phase == Phase::recording,
        .pause = state.phase == Phase::recording,
        .revealLatest = idle && state.hasLatest,
        .openFolder = true,
    };
}

// Entries must be added in the order of allTrayItems. TrayIcon::update walks both lists once, and
// an entry whose slot has already passed would stay hidden and hold up those after it.
std::vector<TrayEntry> trayMenu(const ShellState& state)
{
    const bool idle = state.phase == Phase::idle;
    std::vector<TrayEntry> entries{{TrayItem::status, false}, {TrayItem::separator}};
    if (state.phase == Phase::recording) {
        entries.push_back({TrayItem::stop});
        entries.push_back({state.paused ? TrayItem::resume : TrayItem::pause});
    }
    if (state.phase == Phase::countdown)
        entries.push_back({TrayItem::cancelCountdown});
    // Starting and saving add none of the phase's own actions, so their menu goes from the first
    // separator straight to showWindow.
    if (idle)
        entries.push_back({TrayItem::start, !state.loading});
    if (idle && state.hasLatest)
        entries.push_back({TrayItem::revealLatest});
    entries.push_back({TrayItem::showWindow});
    entries.push_back({TrayItem::openFolder});
    if (state.permissionMissing)
        entries.push_back({TrayItem::openPermissions});
    entries.push_back({TrayItem::separator});
    entries.push_back({TrayItem::quit});
    return entries;
}

const std::vector<TrayItem>& allTrayItems()
{
    // TrayIcon makes one action per element, so a new item needs a slot here before trayMenu can
    // show it. Pause and resume have a slot each, though one state shows at most one of them.
    static const std::vector<TrayItem> items{
        TrayItem::status,     TrayItem::separator,       TrayItem::stop,      TrayItem::pause,
        TrayItem::resume,     TrayItem::cancelCountdown,
        TrayItem::start,      TrayItem::revealLatest,    TrayItem::showWindow, TrayItem::openFolder,
        TrayItem::openPermissions, TrayItem::separator, TrayItem::quit,
    };
    return items;
}

const char* trayItemText(TrayItem item)
{
    switch (item) {
    case TrayItem::stop:
        return kStop;
    case TrayItem::pause:
        return kPause;
    case TrayItem::resume:
        return kResume;
    case TrayItem::cancelCountdown:
        return kCancelCountdown;
    case TrayItem::start:
        return kStart;
    case TrayItem::revealLatest:
        return kRevealLatest;
    case TrayItem::showWindow:
        return kShowWindow;
    case TrayItem::openFolder:
        return kOpenFolder;
    case TrayItem::openPermissions:
        return kOpenPermissions;
    case TrayItem::quit:
        return kQuit;
    // The status text changes with the state, so its action begins empty and TrayIcon::update
    // fills it from menuStatusTitle.
    case TrayItem::status:
    case TrayItem::separator:
        break;
    }
    return "";
}

std::string globalKeysTakenNotice(const std::vector<std::string>& keys)
{
    std::string joined;
    // The separator goes in front of each key but the first: Ctrl+S and Ctrl+P become
    // "Ctrl+S、Ctrl+P".
    for (const std::string& key : keys)
        joined += (joined.empty() ? "" : "、") + key;
    return "全局快捷键 " + joined + " 已被其他程序占用，仅在本窗口内有效";
}

}  // namespace tarvo::shell
