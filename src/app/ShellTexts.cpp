/*
 * Works out the texts, the symbol and the selectable items of the record menu and the tray from
 * one snapshot of the recorder. ShellState::of copies the fields, and the functions that take a
 * state read only that copy. What may be chosen comes from the RecordingSession rebuilt from the
 * snapshot, with loading checked separately for a start. trayMenu decides which entries appear;
 * trayItemText gives their fixed labels, while the status entry takes its text from
 * menuStatusTitle.
 */
#include "app/ShellTexts.h"

#include "session/Recorder.h"

namespace tarvo::shell {

ShellState ShellState::of(const Recorder& recorder)
{
    // The schedule texts are filled only in the scheduled phase, so a notice belonging to another
    // phase cannot make two snapshots differ.
    return ShellState{
        .phase = recorder.phase(),
        .startTask = recorder.hasStartTask(),
        .loading = recorder.loading(),
        .hasLatest = recorder.latest().has_value(),
        .permissionMissing = recorder.permissionMissing(),
        .countdown = recorder.countdown(),
        .clockText = recorder.clockText(),
        .liveFileSizeText = recorder.liveFileSizeText(),
        .scheduledNotice = recorder.phase() == Phase::scheduled ? recorder.notice() : std::string(),
        .timeLeft = recorder.phase() == Phase::scheduled ? texts::timeLeftText(recorder.secondsToStart()) : std::string(),
    };
}

std::string menuStatusTitle(const ShellState& state)
{
    const std::string prefix = std::string(kAppName) + " · ";
    switch (state.phase) {
    case Phase::idle:
        return prefix + "准备就绪";
    case Phase::scheduled:
        return prefix + state.scheduledNotice + " · " + state.timeLeft;
    case Phase::countdown:
        return prefix + "倒计时 " + std::to_string(state.countdown) + " 秒";
    case Phase::starting:
        return prefix + "正在启动…";
    case Phase::recording:
    case Phase::paused: {
        // With clockText 00:01:13 and a size text of 12 MB, a paused recording reads "Tarvo录屏 ·
        // 已暂停 00:01:13 · 12 MB"; without a size the last separator goes too.
        std::string text = prefix + (state.phase == Phase::paused ? "已暂停 " : "正在录制 ") + state.clockText;
        if (!state.liveFileSizeText.empty())
            text += " · " + state.liveFileSizeText;
        return text;
    }
    case Phase::saving:
        return prefix + "正在保存…";
    }
    // Reached only if phase holds none of the enumerators; the switch has no default, so a
    // compiler can warn when a new phase is not handled.
    return prefix;
}

std::string trayLabel(const ShellState& state)
{
    switch (state.phase) {
    case Phase::recording:
        return state.clockText;
    case Phase::paused:
        return std::string(kPaused) + " " + state.clockText;
    case Phase::scheduled:
        return state.timeLeft;
    case Phase::countdown:
        return std::to_string(state.countdown);
    case Phase::saving:
        return kSaving;
    // No text stands beside the symbol while a capture is starting, although the menu title does
    // report that phase.
    case Phase::idle:
    case Phase::starting:
        break;
    }
    return {};
}

TraySymbol traySymbol(const ShellState& state)
{
    switch (state.phase) {
    case Phase::recording:
        return TraySymbol::recording;
    case Phase::paused:
        return TraySymbol::paused;
    // Saving, a schedule and a countdown share the idle symbol, so only the label from trayLabel
    // tells them apart.
    case Phase::idle:
    case Phase::scheduled:
    case Phase::countdown:
    case Phase::starting:
    case Phase::saving:
        break;
    }
    return TraySymbol::idle;
}

RecordMenuEnabled recordMenuEnabled(const ShellState& state)
{
    // The session is built from phase and startTask alone and knows nothing of loading, hence the
    // extra test on start. trayMenu repeats that test, and the two must stay alike for both menus
    // to agree.
    const RecordingSession session = state.session();
    return RecordMenuEnabled{
        .start = session.canStart() && !state.loading,
        .stop = session.canStop(),
        .pause = session.canTogglePause(),
        .revealLatest = state.phase == Phase::idle && state.hasLatest,
        .openFolder = true,
    };
}

// Entries are pushed in display order, the session's own actions first. For example, when idle
// with a saved file, no missing permission and nothing to stop, pause or cancel, the result is
// status, separator, start, revealLatest, showWindow, openFolder, separator, quit.
std::vector<TrayEntry> trayMenu(const ShellState& state)
{
    const RecordingSession session = state.session();
    const bool idle = state.phase == Phase::idle;
    std::vector<TrayEntry> entries{{TrayItem::status, false}, {TrayItem::separator}};
    if (session.canStop())
        entries.push_back({TrayItem::stop});
    if (session.canPause())
        entries.push_back({TrayItem::pause});
    if (session.canResume())
        entries.push_back({TrayItem::resume});
    if (session.canCancelCountdown())
        entries.push_back({TrayItem::cancelCountdown});
    if (session.canCancelSchedule())
        entries.push_back({TrayItem::cancelSchedule});
    // While idle the start entry stays listed and is only disabled during loading, unlike the
    // session actions above, which are left out when they do not apply.
    if (idle)
        entries.push_back({TrayItem::start, session.canStart() && !state.loading});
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

// Must keep the order of the pushes in trayMenu. A new item needs a place in both and a label in
// trayItemText. The list is built on the first call and lives until the program ends, so the
// reference stays valid.
const std::vector<TrayItem>& allTrayItems()
{
    static const std::vector<TrayItem> items{
        TrayItem::status,     TrayItem::separator,       TrayItem::stop,      TrayItem::pause,
        TrayItem::resume,     TrayItem::cancelCountdown, TrayItem::cancelSchedule,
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
    case TrayItem::cancelSchedule:
        return kCancelSchedule;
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
    // The status text changes with the state, so it cannot be a fixed label. Both cases return an
    // empty string rather than null.
    case TrayItem::status:
    case TrayItem::separator:
        break;
    }
    return "";
}

// Keys "F9" and "F10" are joined as "F9、F10": the mark goes in only once something has been
// joined. An empty list would still produce the sentence, with no key in it, so call this only
// when at least one key is taken.
std::string globalKeysTakenNotice(const std::vector<std::string>& keys)
{
    std::string joined;
    for (const std::string& key : keys)
        joined += (joined.empty() ? "" : "、") + key;
    return "全局快捷键 " + joined + " 已被其他程序占用，仅在本窗口内有效";
}

}  // namespace tarvo::shell
