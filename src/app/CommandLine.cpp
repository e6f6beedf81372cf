#include "app/CommandLine.h"

#include "app/AppServices.h"
#include "app/ControlClient.h"
#include "app/ControlService.h"
#include "app/ProcessSignals.h"
#include "app/RepairCommand.h"
#include "app/ShellTexts.h"
#include "app/TerminalText.h"
#include "platform/AudioCapture.h"
#include "session/CaptureRegion.h"
#include "session/RecorderTexts.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::cli {

namespace {

using namespace std::chrono_literals;

constexpr const char* kUsage =
    "用法：\n"
    "  tarvo-capture                 打开主窗口\n"
    "  tarvo-capture --self-test     编码器自检\n"
    "  tarvo-capture list            列出可录制的显示器和窗口（含 ID）、麦克风（输入设备）和正在播放声音的应用\n"
    "  tarvo-capture record [选项]   录制，直到指定秒数或时间结束，或收到 Ctrl+C / SIGTERM\n"
    "  tarvo-capture repair 文件...  修复进程被强行结束时留下的未完成录屏，或末尾被截掉的录屏\n"
    "  tarvo-capture --version       输出版本号\n"
    "\n"
    "控制正在运行的 Tarvo录屏（主窗口，没有主窗口时是正在运行的 record）：\n"
    "  tarvo-capture start           按主窗口当前的设置开始录制（已定时则立即开始）\n"
    "  tarvo-capture stop            停止并保存（倒计时或定时中则取消）\n"
    "  tarvo-capture cancel          取消定时或倒计时\n"
    "  tarvo-capture pause | resume  暂停 / 继续录制\n"
    "  tarvo-capture toggle          没有录制时开始，否则停止并保存\n"
    "  tarvo-capture status [--json] [--follow]\n"
    "                                输出状态和已录秒数，如 recording 73（状态：idle、scheduled、countdown、\n"
    "                                recording、paused、saving；scheduled 时为距开始的秒数）；\n"
    "                                --json 输出 JSON；--follow 每次变化输出一行\n"
    "  这些命令的退出状态：0 已完成，1 被拒绝或没有正在运行的 Tarvo录屏（输出原因），2 用法有误\n"
    "\n"
    "record 的选项：\n"
    "  --display ID                  录制整个显示器（默认：第一个显示器）\n"
    "  --window ID                   只录制一个窗口\n"
    "  --region X,Y,WxH              只录制显示器上的一个区域（像素，相对于 --display 所选显示器的左上角；\n"
    "                                宽高向下取偶数，至少 64x64）\n"
    "  --quality clear|compatible|editing   画质：超清 HEVC / 兼容 H.264 / 剪辑母版 ProRes 422（默认 clear）\n"
    "  --fps 30|60                   帧率（默认 60）\n"
    "  --no-audio                    不录系统声音\n"
    "  --app 名称                    只录制这个应用的声音（应用名称或程序名，不区分大小写，见 list）；\n"
    "                                可重复使用以录制多个应用；应用开始播放前和退出后为静音\n"
    "  --mic [设备]                  同时录制麦克风：默认输入设备，或指定名称的输入设备（见 list）；\n"
    "                                与系统声音混合为第一条声音轨道，剪辑母版另存两条分轨\n"
    "  --no-cursor                   不录鼠标指针\n"
    "  --no-countdown                不倒计时，立即开始\n"
    "  --seconds N                   录制 N 秒后停止并保存（N 最大 2678400，即 31 天）；暂停的时间不计入\n"
    "  --at 时间                     到时间才开始录制（HH:MM，已过则为明天；或 YYYY-MM-DD HH:MM），不倒计时\n"
    "  --until 时间                  到时间停止并保存（HH:MM 为开始后的下一个该时刻；或 YYYY-MM-DD HH:MM）\n"
    "  --folder DIR                  本次保存到 DIR（不改变已保存的设置）\n"
    "  --backend portal|x11          录屏方式：Wayland 桌面的录屏接口 / X11（默认按桌面自动选择，\n"
    "                                也可用环境变量 TARVO_CAPTURE_BACKEND 指定）\n"
    "\n"
    "录制中向进程发送 SIGUSR2 暂停，再发送一次继续（kill -USR2 PID）；暂停时按 Ctrl+C 照常保存。\n"
    "\n"
    "退出状态：\n"
    "  0  已保存：录到了指定的秒数或时间，或按 Ctrl+C / SIGTERM 停止\n"
    "  3  已保存，但录制提前中断（写入失败、磁盘空间不足、窗口关闭、X 服务器或声音服务器断开等），\n"
    "     文件只有中断前录下的部分；原因输出到标准错误\n"
    "  1  没有保存：输出原因（也包括在定时开始前按 Ctrl+C 取消）\n"
    "  2  选项或命令有误\n";

// A wrong option or an unknown command.
constexpr int kWrongUsage = 2;

// `record` saved a file, but something other than its limit or the user ended it early.
constexpr int kSavedButInterrupted = 3;

// The longest --seconds: 31 days, well past any real recording, and far from where a count of
// milliseconds would overflow.
constexpr long long kMaxSeconds = 31LL * 24 * 60 * 60;

struct RecordOptions {
    std::optional<uint32_t> display;
    std::optional<uint32_t> window;
    // As typed: read once the display is known, so a refusal can name its size.
    std::optional<std::string> region;
    Quality quality = Quality::clear;
    int fps = 60;
    bool sound = true;
    std::vector<std::string> applications;  // only their sound; none: all of it
    bool microphone = false;
    std::optional<std::string> microphoneDevice;  // none: the default input
    bool cursor = true;
    bool countdown = true;
    std::optional<long long> seconds;
    std::optional<PlannedTime> at;     // none: at once
    std::optional<PlannedTime> until;  // none: by --seconds or by hand
    std::optional<std::string> folder;
    std::optional<CaptureBackend> backend;
};

template <typename T>
std::optional<T> number(std::string_view text)
{
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Throws std::invalid_argument with the message for the user.
RecordOptions parseRecord(const std::vector<std::string>& args)
{
    RecordOptions o;
    // The next word is the value, unless it is the next option: `--folder --seconds 5` is a
    // folder left out, not a folder named "--seconds".
    auto value = [&](std::size_t& i) -> const std::string& {
        if (i + 1 >= args.size() || args[i + 1].starts_with("--"))
            throw std::invalid_argument(args[i] + " 需要一个值");
        return args[++i];
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--display" || a == "--window") {
            const auto id = number<uint32_t>(value(i));
            if (!id)
                throw std::invalid_argument(a + " 需要一个数字 ID");
            (a == "--display" ? o.display : o.window) = *id;
        } else if (a == "--region") {
            o.region = value(i);
        } else if (a == "--quality") {
            static const std::map<std::string, Quality::Case> names{
                {"clear", Quality::clear}, {"compatible", Quality::compatible}, {"editing", Quality::editing}};
            const auto found = names.find(value(i));
            if (found == names.end())
                throw std::invalid_argument("--quality 只能是 clear、compatible 或 editing");
            o.quality = found->second;
        } else if (a == "--fps") {
            const auto fps = number<int>(value(i));
            if (fps != 30 && fps != 60)
                throw std::invalid_argument("--fps 只能是 30 或 60");
            o.fps = *fps;
        } else if (a == "--seconds") {
            const auto seconds = number<long long>(value(i));
            if (!seconds || *seconds < 1)
                throw std::invalid_argument("--seconds 需要一个正整数");
            if (*seconds > kMaxSeconds)
                throw std::invalid_argument("--seconds 最大为 " + std::to_string(kMaxSeconds) + "（31 天）");
            o.seconds = seconds;
        } else if (a == "--at" || a == "--until") {
            const auto time = PlannedTime::parse(value(i));
            if (!time)
                throw std::invalid_argument(a + " 需要 HH:MM 或 YYYY-MM-DD HH:MM 形式的时间");
            (a == "--at" ? o.at : o.until) = time;
        } else if (a == "--folder") {
            o.folder = value(i);
            if (o.folder->empty())
                throw std::invalid_argument("--folder 的文件夹路径是空的");
        } else if (a == "--backend") {
            o.backend = captureBackendNamed(value(i));
            if (!o.backend)
                throw std::invalid_argument("--backend 只能是 portal 或 x11");
        } else if (a == "--mic") {
            o.microphone = true;
            // The device is optional: a word that is no option names it.
            if (i + 1 < args.size() && !args[i + 1].starts_with("-")) {
                o.microphoneDevice = args[++i];
                if (o.microphoneDevice->empty())
                    throw std::invalid_argument("--mic 的设备名称是空的");
            }
        } else if (a == "--app") {
            o.applications.push_back(value(i));
            if (o.applications.back().empty())
                throw std::invalid_argument("--app 的应用名称是空的");
        } else if (a == "--no-audio") {
            o.sound = false;
        } else if (a == "--no-cursor") {
            o.cursor = false;
        } else if (a == "--no-countdown") {
            o.countdown = false;
        } else {
            throw std::invalid_argument("未知选项：" + a);
        }
    }
    if (o.display && o.window)
        throw std::invalid_argument("--display 和 --window 只能选一个");
    if (o.region && o.window)
        throw std::invalid_argument("--region 只能用于显示器，不能和 --window 一起使用");
    if (o.seconds && o.until)
        throw std::invalid_argument("--seconds 和 --until 只能选一个");
    if (!o.sound && !o.applications.empty())
        throw std::invalid_argument("--app 录制应用的声音，不能和 --no-audio 一起使用");
    return o;
}

// The stored preferences, with the output folder replaced for this run; nothing is written.
class RunPreferences final : public Preferences {
public:
    explicit RunPreferences(std::string folder) : folder_(std::move(folder)) {}
    std::optional<std::string> string(const std::string& key) const override
    {
        if (key == Recorder::kFolderPreferenceKey)
            return folder_;
        return std::nullopt;
    }
    void setString(const std::string&, const std::string&) override {}

private:
    std::string folder_;
};

// Every line goes out through printable(): names of files, windows and devices come from
// outside and may hold control characters.
void printLine(const std::string& line)
{
    std::cout << printable(line) << std::endl;
}

void printError(const std::string& line)
{
    std::cerr << printable(line) << std::endl;
}

int list(Recorder& recorder, const AudioInputLister& listInputs, const SoundApplicationLister& listApplications)
{
    QCoro::waitFor(recorder.loadSources());
    if (recorder.error()) {
        printError(*recorder.error());
        return 1;
    }
    printLine("显示器");
    for (const auto& display : recorder.displays())
        printLine("  " + std::to_string(display->displayID) + "  " + recorder.displayName(*display));
    printLine("窗口");
    for (const auto& window : recorder.windows())
        printLine("  " + std::to_string(window->windowID) + "  " + sources::windowSelectionName(window.get()));
    // Inputs by the name `--mic` takes; without a sound server there are none to offer, and
    // the displays and windows are still listed.
    printLine("麦克风");
    try {
        const auto inputs = listInputs();
        printLine("  （默认）  " + std::string(texts::kDefaultInput));
        for (const auto& input : inputs)
            printLine("  " + input.name + "  " + input.description);
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
    }
    // Applications by the name `--app` takes.
    printLine("正在播放声音的应用");
    try {
        for (const auto& application : listApplications())
            printLine("  " + std::to_string(application.id) + "  " + application.name
                      + (application.binary.empty() || application.binary == application.name ? std::string()
                                                                                               : "（" + application.binary + "）"));
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
    }
    return 0;
}

// What a `record` run is about to do, as its first line: the source, the preset, the rate, the
// sound, the length and when it starts.
std::string planLine(const Recorder& recorder, const RecordOptions& options)
{
    std::string line = "录制 " + recorder.selectionName() + " · " + std::string(recorder.quality().title()) + " · "
        + std::to_string(recorder.fps()) + " FPS";
    if (recorder.systemSound())
        line += " · 电脑声音";
    if (recorder.microphone())
        line += " · 麦克风";
    if (options.seconds)
        line += " · " + std::to_string(*options.seconds) + " 秒";
    if (options.until)
        line += " · 到 " + (options.until->exact ? timeOfDayText(*options.until->exact)
                                                : timeOfDayText(options.until->next(std::chrono::system_clock::now())))
            + " 停止";
    if (options.at)
        line += "，定时开始";
    else
        line += recorder.countdownEnabled() ? "，3 秒后开始" : "，立即开始";
    return line;
}

// Follows one recording from start() to the saved file and says how it went.
class RecordSession : public QObject {
public:
    RecordSession(Recorder& recorder, const RecordOptions& options) : recorder_(recorder), options_(options) {}

    int run()
    {
        QCoro::waitFor(recorder_.loadSources());
        if (recorder_.error())
            return fail(*recorder_.error());
        if (const auto refused = choose())
            return *refused;

        // Recordings a crash left in the folder are finished first, and said so; a repair
        // that takes longer goes on beside the recording, which never waits for it.
        // The notice before a recording is the window's tagline; a terminal is told the plan.
        printedNotices_.insert(recorder_.notice());
        printLine(planLine(recorder_, options_));
        repairing_.emplace(recorder_.repairInterruptedRecordings());
        waitAtMost(*repairing_, kRepairWait);
        observe();

        ProcessSignals processSignals;
        connect(&processSignals, &ProcessSignals::quitRequested, this, [this] { requestStop(); });
        connect(&processSignals, &ProcessSignals::pauseToggleRequested, this, [this] { togglePause(); });
        connect(&recorder_, &Recorder::changed, this, [this] { observe(); });
        // Verbs from other terminals and scripts act on this run as its own signals do; a window
        // application, when one runs, answers them instead.
        ControlService control(recorder_,
                               {.start = {},
                                .startNow = [this] { recorder_.start(); },
                                .stop = [this] { requestStop(); },
                                .pause = [this] { togglePause(); },
                                .resume = [this] { togglePause(); }},
                               ControlService::Claim::yield);
        recorder_.start();
        observe();
        if (!finished_)
            loop_.exec();
        return exitStatus_;
    }

private:
    // The exit status when the options cannot be recorded.
    std::optional<int> choose()
    {
        if (options_.window) {
            const auto& windows = recorder_.windows();
            if (std::none_of(windows.begin(), windows.end(), [&](const auto& w) { return w->windowID == *options_.window; }))
                return fail("没有找到 ID 为 " + std::to_string(*options_.window) + " 的可录制窗口（用 tarvo-capture list 查看）");
            recorder_.setWindowMode(true);
            recorder_.setWindowID(*options_.window);
        } else if (options_.display) {
            const auto& displays = recorder_.displays();
            if (std::none_of(displays.begin(), displays.end(), [&](const auto& d) { return d->displayID == *options_.display; }))
                return fail("没有找到 ID 为 " + std::to_string(*options_.display) + " 的显示器（用 tarvo-capture list 查看）");
            recorder_.setDisplayID(*options_.display);
        }
        if (options_.region) {
            // A region that is malformed or does not fit is a wrong option, told in one line
            // with the display's size.
            const auto display = recorder_.selectedDisplay();
            if (!display)
                return fail(texts::kNoDisplay);
            const auto region = parseRegion(*options_.region);
            // Judged as typed: 1921 wide is not inside a display 1920 wide, even if the
            // rounding to even would make it fit. A screen the desktop's own dialog will
            // choose has no size yet: the start checks it.
            const bool sized = display->width > 0 && display->height > 0;
            regionJudgedAtStart_ = !sized;
            std::optional<std::string> refusal;
            if (!region)
                refusal = regionFormRefusal(display->width, display->height);
            else if (sized)
                refusal = regionRefusal(*region, display->width, display->height);
            if (refusal) {
                fail("--region " + *refusal);
                return kWrongUsage;
            }
            recorder_.setRegionMode(true);
            recorder_.setRegion(recordableRegion(*region));
        }
        recorder_.setQuality(options_.quality);
        recorder_.setFps(options_.fps);
        recorder_.setSystemSound(options_.sound);
        recorder_.setSoundApplications(options_.applications);
        recorder_.setMicrophone(options_.microphone);
        recorder_.setMicrophoneDevice(options_.microphoneDevice.value_or(""));
        recorder_.setCursor(options_.cursor);
        recorder_.setCountdownEnabled(options_.countdown);
        RecordingTiming timing;
        timing.start = options_.at;
        if (options_.seconds) {
            timing.stop = RecordingTiming::Stop::afterLength;
            timing.length = std::chrono::seconds(*options_.seconds);
        } else if (options_.until) {
            timing.stop = RecordingTiming::Stop::atTime;
            timing.stopAt = *options_.until;
        }
        // A time that has passed or a stop before the start is a wrong option, said at once.
        try {
            scheduleOf(timing, std::chrono::system_clock::now());
        } catch (const TimingRefused& refused) {
            fail(refused.what());
            return kWrongUsage;
        }
        recorder_.setTiming(std::move(timing));
        return std::nullopt;
    }

    void observe()
    {
        // A notice the recorder puts back (the one before the recording, after a failed save)
        // is no news on a terminal, where it is still on the screen above; a pause says itself.
        if (!togglingPause_ && printedNotices_.insert(recorder_.notice()).second)
            printLine(recorder_.notice());
        const Phase phase = recorder_.phase();
        if (phase == Phase::saving && !announcedSaving_) {
            announcedSaving_ = true;  // a save on a loaded machine can take a few seconds
            printLine(shell::kSaving);
        }
        if (phase == Phase::recording)
            reachedRecording_ = true;
        if (phase == Phase::scheduled)
            wasScheduled_ = true;
        if (phase != Phase::idle || stopping_)
            return;
        if (reachedRecording_) {
            // Ended by its limit, or by itself (capture or writer failure, low space).
            stoppedByItself_ = !recorder_.endedAsPlanned();
            report();
        } else if (recorder_.error() && !finished_) {
            if (const auto refusal = regionRefusalOnceSized()) {
                fail("--region " + *refusal);
                done(kWrongUsage);
                return;
            }
            done(fail(*recorder_.error()));  // the start failed
        }
    }

    // A region on a screen the desktop's dialog chose is judged at the start, once the screen's
    // size is known: a refusal then is the option's, said as it would have been at once.
    std::optional<std::string> regionRefusalOnceSized()
    {
        if (!regionJudgedAtStart_ || !options_.region)
            return std::nullopt;
        regionJudgedAtStart_ = false;
        const auto region = parseRegion(*options_.region);
        const auto display = recorder_.selectedDisplay();  // sized by the start once chosen
        if (!region || !display || display->width <= 0 || display->height <= 0)
            return std::nullopt;
        return regionRefusal(*region, display->width, display->height);
    }

    void togglePause()
    {
        if (stopping_ || !recorder_.session().canTogglePause())
            return;
        // The notice changes with it; one line says it: a pause by its notice, which tells where
        // the clock stands, a resume by its word (the recording's notice is on the screen above).
        togglingPause_ = true;
        recorder_.togglePause();
        togglingPause_ = false;
        if (recorder_.paused()) {
            printedNotices_.insert(recorder_.notice());
            printLine(recorder_.notice());
        } else {
            printLine(shell::kResumed);
        }
    }

    void requestStop()
    {
        if (stopping_ || finished_)
            return;
        stopping_ = true;
        recorder_.requestStopForTermination([this] { report(); });
    }

    // Idle again: a saved file is named; it is a success when the limit or the user ended the
    // recording and it saved whole, else a script must be able to tell it from one.
    void report()
    {
        if (finished_)
            return;
        if (recorder_.error())
            printError(*recorder_.error());
        if (reachedRecording_ && recorder_.latest()) {
            printLine(recorder_.latest()->string());
            done(stoppedByItself_ || recorder_.error() ? kSavedButInterrupted : 0);
        } else {
            done(recorder_.error() ? 1 : fail(wasScheduled_ ? "已取消定时录制，录屏没有保存。" : "录屏没有保存。"));
        }
    }

    int fail(const std::string& message)
    {
        printError(message);
        return 1;
    }

    void done(int status)
    {
        if (finished_)
            return;
        finished_ = true;
        exitStatus_ = status;
        loop_.quit();
    }

    // How long a start waits for the start-up repair at most.
    static constexpr std::chrono::milliseconds kRepairWait{1000};

    static void waitAtMost(const QCoro::Task<>& task, std::chrono::milliseconds limit)
    {
        if (task.isReady())
            return;
        QEventLoop waiting;
        QTimer poll;
        connect(&poll, &QTimer::timeout, &waiting, [&] {
            if (task.isReady())
                waiting.quit();
        });
        poll.start(10);
        QTimer::singleShot(limit, &waiting, &QEventLoop::quit);
        waiting.exec();
    }

    Recorder& recorder_;
    const RecordOptions& options_;
    std::optional<QCoro::Task<>> repairing_;
    QEventLoop loop_;
    std::set<std::string> printedNotices_;
    bool reachedRecording_ = false;
    bool wasScheduled_ = false;
    bool regionJudgedAtStart_ = false;
    bool announcedSaving_ = false;
    bool togglingPause_ = false;
    bool stopping_ = false;
    bool stoppedByItself_ = false;
    bool finished_ = false;
    int exitStatus_ = 1;
};

}  // namespace

bool isCommand(std::span<char* const> arguments)
{
    if (arguments.size() < 2 || !arguments[1])
        return false;
    const std::string_view first = arguments[1];
    return first == "list" || first == "record" || first == "repair" || first == "--help" || first == "-h" ||
           first == "--version" ||
           isControlVerb(std::string(first));
}

int refuseWindowArguments(const std::vector<std::string>& remaining)
{
    const auto stray = std::find_if(remaining.begin(), remaining.end(),
                                    [](const std::string& argument) { return argument != "--self-test"; });
    if (stray == remaining.end())
        return 0;
    std::cerr << (stray->starts_with('-') ? "未知选项：" : "未知命令：") << printable(*stray) << "\n\n" << kUsage;
    return 2;
}

int run(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("tarvo-capture"));
    QCoreApplication::setApplicationName(QStringLiteral("tarvo-capture"));
    const std::string command = argv[1];
    if (command == "--help" || command == "-h") {
        std::cout << kUsage;
        return 0;
    }
    if (command == "--version") {
        std::cout << "tarvo-capture " << TARVO_VERSION << "\n";
        return 0;
    }
    std::vector<std::string> args(argv + 2, argv + argc);
    if (isControlVerb(command))
        return control(command, args, kUsage);
    if (command == "repair") {
        if (args.empty()) {
            std::cerr << "repair 需要至少一个文件\n\n" << kUsage;
            return 2;
        }
        return repair(args, AppServices::recordingRepair());
    }
    RecordOptions options;
    if (command == "record") {
        try {
            options = parseRecord(args);
        } catch (const std::invalid_argument& e) {
            std::cerr << printable(e.what()) << "\n\n" << kUsage;
            return 2;
        }
    } else if (!args.empty()) {
        std::cerr << "list 不接受参数\n\n" << kUsage;
        return 2;
    }

    CaptureBackend backend;
    try {
        backend = chooseCaptureBackend(options.backend);
    } catch (const std::invalid_argument& e) {
        std::cerr << e.what() << std::endl;
        return 2;
    }
    AppServices services(backend);
    std::optional<RunPreferences> runPreferences;
    if (options.folder)
        runPreferences.emplace(*options.folder);
    RecorderServices recorderServices = services.recorderServices(runPreferences ? &*runPreferences : nullptr);
    recorderServices.recordingNotice = texts::kRecordingNoticeInTerminal;
    Recorder recorder(std::move(recorderServices));
    if (command == "list")
        return list(recorder, AppServices::audioInputs(), AppServices::soundApplications());
    RecordSession session(recorder, options);
    return session.run();
}

}  // namespace tarvo::cli
