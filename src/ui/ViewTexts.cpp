/*
 * Turns the recorder's phase, timing, sources and sound choices into the texts and button looks
 * the user sees. The functions keep no state, so callers can ask again on each render. Where
 * several facts compete, the tests run in order and the first match returns, so moving a test
 * changes which message wins. The menu item and the note for a region share fits(), so they agree
 * on whether a remembered region still suits its display.
 */
#include "ui/ViewTexts.h"

#include "platform/CaptureService.h"
#include "session/CaptureRegion.h"
#include "session/RecorderTexts.h"
#include "sources/Sources.h"

namespace tarvo::ui::texts {

// Which arguments count depends on the phase: countdown is read only during the countdown, and
// clockText is the time left while scheduled but the recording's clock while recording or paused.
QString statusText(Phase phase, int countdown, const std::string& clockText)
{
    switch (phase) {
    case Phase::idle: return QStringLiteral("准备就绪");
    case Phase::scheduled: return QStringLiteral("已定时 · 还有 ") + QString::fromStdString(clockText);
    case Phase::countdown: return QStringLiteral("倒计时 %1 秒").arg(countdown);
    case Phase::starting: return QStringLiteral("正在启动");
    case Phase::recording: return QStringLiteral("正在录制 · ") + QString::fromStdString(clockText);
    case Phase::paused: return QString::fromStdString(tarvo::texts::pausedNotice(clockText));
    case Phase::saving: return QStringLiteral("正在保存…");
    }
    // Reached only by a value outside the phases above. With no default label, the compiler can
    // warn when a new phase is not handled.
    return {};
}

QString shortcutHint(const StopWays& ways)
{
    QString hint = QStringLiteral("快捷键 Ctrl+Shift+R 开始 / Ctrl+Shift+S 停止 / Ctrl+Shift+P 暂停");
    if (!ways.keysEverywhere)
        hint += QStringLiteral("（应用内）");
    // Only the first way that applies is added: the tray, then the desktop's sharing indicator
    // together with the command, then the command alone.
    if (ways.tray)
        return hint + QStringLiteral(" · 系统托盘随时启停");
    if (ways.sharingIndicator)
        return hint + QStringLiteral(" · 录制时也可用桌面的屏幕共享指示或 tarvo-capture stop 停止");
    return hint + QStringLiteral(" · 录制时也可用 tarvo-capture stop 停止");
}

std::string recordingNotice(const StopWays& ways)
{
    // The shortcut is named only when it works everywhere; otherwise the text points to this
    // window, where the user can still stop.
    if (ways.tray)
        return ways.keysEverywhere ? "正在录制 · 可在系统托盘或按 Ctrl+Shift+S 停止" : "正在录制 · 可在系统托盘或本窗口停止";
    if (ways.keysEverywhere)
        return "正在录制 · 按 Ctrl+Shift+S 停止";
    if (ways.sharingIndicator)
        return "正在录制 · 可在本窗口、桌面的屏幕共享指示或用 tarvo-capture stop 停止";
    return "正在录制 · 可在本窗口或用 tarvo-capture stop 停止";
}

QString previewSubtitle(const PreviewFacts& facts)
{
    switch (facts.phase) {
    case Phase::recording:
    case Phase::paused: {
        QString text = QStringLiteral("%1 · %2 FPS").arg(QString::fromStdString(facts.actualSize)).arg(facts.fps);
        // The separator is added together with the size, so an empty size leaves no dangling dot.
        if (!facts.liveFileSizeText.empty())
            text += QStringLiteral(" · ") + QString::fromStdString(facts.liveFileSizeText);
        return text;
    }
    case Phase::saving: return QStringLiteral("正在写入视频索引，请勿强退…");
    case Phase::countdown: return QStringLiteral("即将开始录制 · 可随时取消");
    case Phase::scheduled: return QStringLiteral("定时录制 · 到时自动开始，可随时取消");
    case Phase::idle:
    case Phase::starting:
        break;
    }
    // Idle and starting arrive here. Without a listed display there is no selection to name, so a
    // general line takes its place.
    if (!facts.hasDisplays)
        return QStringLiteral("原生像素 · 不缩小画面");
    return QString::fromStdString(facts.selectionName);
}

ActionLook actionLook(Phase phase, int countdown, bool scheduling)
{
    switch (phase) {
    // scheduling matters only while idle; once a start is pending, the phase itself selects the
    // cancel look.
    case Phase::idle: return {Symbol::recordCircle, scheduling ? QStringLiteral("开始定时") : QStringLiteral("开始录制")};
    case Phase::countdown: return {Symbol::xmark, QStringLiteral("取消倒计时 · %1").arg(countdown)};
    case Phase::scheduled: return {Symbol::xmark, QStringLiteral("取消定时")};
    case Phase::starting: return {Symbol::recordCircle, QStringLiteral("正在启动…")};
    case Phase::recording:
    case Phase::paused: return {Symbol::stopFill, QStringLiteral("停止并保存"), true};
    case Phase::saving: return {Symbol::recordCircle, QStringLiteral("正在保存…")};
    }
    return {Symbol::recordCircle, {}};
}

QString timingSummary(const RecordingTiming& timing)
{
    // Pads both numbers to two digits with zeros, so 9 and 5 give "09:05".
    const auto hhmm = [](const PlannedTime& time) { return QStringLiteral("%1:%2").arg(time.hour, 2, 10, QChar('0')).arg(time.minute, 2, 10, QChar('0')); };
    QString text = QString::fromUtf8(kTiming);
    if (timing.start)
        text += QStringLiteral(" · ") + hhmm(*timing.start) + QStringLiteral(" 开始");
    switch (timing.stop) {
    case RecordingTiming::Stop::manual:
        break;
    case RecordingTiming::Stop::afterLength: {
        // Leftover seconds are dropped. 5400 gives 1 hour 30 minutes, and 7200 gives 2 hours with
        // the minutes left out. Zero minutes are written only when the hours are zero too, so a
        // short length still shows a number.
        const auto hours = timing.length.count() / 3600;
        const auto minutes = timing.length.count() / 60 % 60;
        text += QStringLiteral(" · 录 ");
        if (hours > 0)
            text += QStringLiteral("%1 小时").arg(hours) + (minutes > 0 ? QStringLiteral(" ") : QString());
        if (minutes > 0 || hours == 0)
            text += QStringLiteral("%1 分").arg(minutes);
        break;
    }
    case RecordingTiming::Stop::atTime:
        text += QStringLiteral(" · 到 ") + hhmm(timing.stopAt) + QStringLiteral(" 停止");
        break;
    }
    return text;
}

bool actionEnabled(Phase phase, bool loading)
{
    // A countdown, a planned start or a running recording can still be cancelled or stopped, while
    // starting and saving have to run their course. A listing under way disables the button in any
    // phase.
    return phase != Phase::starting && phase != Phase::saving && !loading;
}

QString folderText(const std::filesystem::path& folder, const std::filesystem::path& home)
{
    const std::string path = folder.string();
    std::string prefix = home.string();
    // "/home/demo/" must match like "/home/demo", or the check for a following slash would fail.
    // The size test keeps "/" from becoming empty.
    while (prefix.size() > 1 && prefix.back() == '/')
        prefix.pop_back();
    // Only the home folder itself at the start: "/home/demo2" is not inside "/home/demo", and a
    // home of "/" would turn every folder into "~…".
    const bool inside = !prefix.empty() && prefix != "/" && path.starts_with(prefix) &&
                        (path.size() == prefix.size() || path[prefix.size()] == '/');
    if (!inside)
        return QString::fromStdString(path);
    // With the home "/home/demo", "/home/demo/Videos" becomes "~/Videos" and the home itself
    // becomes "~".
    return QStringLiteral("~") + QString::fromStdString(path.substr(prefix.size()));
}

QString windowItemText(const Window& window)
{
    // A window may have no owning application, so the pointer is tested before the name is read;
    // an empty title gets a generic word below.
    const std::string application = window.owningApplication ? window.owningApplication->applicationName : std::string();
    const std::string title = window.title.empty() ? std::string("窗口") : window.title;
    return QString::fromStdString(application + " · " + title);
}

QString authorizeText(bool loading)
{
    return loading ? QStringLiteral("正在读取…") : QStringLiteral("授权并选择录制内容");
}

QString permissionText(bool granted, bool permissionMissing)
{
    // Granted is tested first and wins. The last text is for neither flag being set, when the
    // cause lies elsewhere.
    if (granted)
        return QStringLiteral("已获得屏幕录制权限，点击上方按钮读取内容。");
    if (permissionMissing)
        return QStringLiteral("首次使用需开启「屏幕与系统音频录制」权限。");
    return QStringLiteral("暂时无法读取录制内容，点击上方按钮查看原因。");
}

QString sourceNote(bool windowMode, bool hidesItself)
{
    // hidesItself plays no part here: with a single window recorded, this program's own window
    // matters only for recordings of a display.
    if (windowMode)
        return QStringLiteral("仅录所选窗口；电脑声音来自系统播放。");
    return hidesItself ? QStringLiteral("自动隐藏Tarvo录屏自身窗口。")
                       : QStringLiteral("此桌面不能自动隐藏窗口，录制画面中会包含本窗口。");
}

namespace {

bool fits(const Rect& region, const Display& display)
{
    // A screen the desktop's own dialog chooses has no size until then: the start checks it.
    if (display.width <= 0 || display.height <= 0)
        return true;
    return !regionRefusal(region, display.width, display.height);
}

}  // namespace

QString regionItemText(const Rect* region, const Display& display, const std::string& screenName)
{
    const QString name = QString::fromStdString(screenName);
    if (!region)
        return name + QStringLiteral(" · 尚未选择区域");
    if (!fits(*region, display))
        return name + QStringLiteral(" · 上次的区域超出显示器范围");
    return QStringLiteral("上次的区域 · ") + QString::fromStdString(sources::regionSize(*region)) + QStringLiteral(" · ")
        + name;
}

QString regionNote(const Rect* region, const Display* display, bool hidesItself)
{
    // Both are needed, the region to show and the display to measure it against, so lacking either
    // asks the user to draw one.
    if (!region || !display)
        return QStringLiteral("点击「选择区域…」，在屏幕上拖出要录制的范围。");
    if (!fits(*region, *display))
        return QStringLiteral("上次的区域超出了这台显示器现在的范围（显示器已变小），请重新选择区域。");
    // A region is cut from a display, so it takes the note for displays and not the one for
    // windows.
    return sourceNote(false, hidesItself);
}

QString audioExplanation(bool systemSound, bool microphone, bool keepsSourcesApart, bool chosenApplications)
{
    // With the microphone alone handled first, a microphone seen further down means that computer
    // sound is on as well.
    if (microphone && !systemSound)
        return QStringLiteral("只录入麦克风的声音。");
    // chosenApplications counts only together with computer sound; without it the choice changes
    // nothing in the text.
    if (systemSound && chosenApplications) {
        if (!microphone)
            return QStringLiteral("只录制所选应用的声音，其他程序的声音不会录入。");
        return keepsSourcesApart ? QStringLiteral("只录制所选应用的声音，与麦克风混合为一条轨道，并各存一条分轨；其他程序的声音不会录入。")
                                 : QStringLiteral("只录制所选应用的声音，与麦克风混合为一条轨道；其他程序的声音不会录入。");
    }
    if (microphone)
        return keepsSourcesApart ? QStringLiteral("录入麦克风的声音，与电脑声音混合为一条轨道，并各存一条分轨。")
                                 : QStringLiteral("录入麦克风的声音，与电脑声音混合为一条声音轨道。");
    return systemSound ? QStringLiteral("直接录入系统播放的声音，无需外放。")
                       : QStringLiteral("只保存画面，导出文件不含声音轨道。");
}

}  // namespace tarvo::ui::texts
