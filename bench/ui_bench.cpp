// The main window's costs on a private X server: start-up of the real application to a shown
// window against a bare Qt window started the same way, the time of one render of the whole
// view (settings changing, a recording running), renders while nothing changes, and a full
// repaint for scale. Prints figures and ratios; judges nothing by an absolute time.

#include "EventTiming.h"
#include "ScreenMotion.h"
#include "session/Recorder.h"
#include "support/FakeDesktop.h"
#include "support/ScriptedCaptureService.h"
#include "support/Spawn.h"
#include "ui/MainView.h"
#include "ui/MainWindow.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMainWindow>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace tarvo;
using namespace tarvo::bench;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kBareTitle = "tarvo-bench-bare";

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double worst(const std::vector<double>& values)
{
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

bool windowVisible(const std::string& title)
{
    const pid_t pid = test::spawnProgram({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Seconds from the start of `arguments` to its window `title` being mapped; the process is
// then terminated (the application quits through its quit rule).
double secondsToWindow(const std::vector<std::string>& arguments, const std::string& title)
{
    const auto begun = Clock::now();
    const pid_t pid = test::spawnProgram(arguments);
    double seconds = -1;
    while (Clock::now() - begun < std::chrono::seconds(20)) {
        if (windowVisible(title)) {
            seconds = std::chrono::duration<double>(Clock::now() - begun).count();
            break;
        }
    }
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    return seconds;
}

template <typename Done>
void runUntil(Done done)
{
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (!done() && Clock::now() < until)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

int bareWindow(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QMainWindow window;
    window.setWindowTitle(QString::fromUtf8(kBareTitle));
    window.setCentralWidget(new QLabel(QStringLiteral("bare")));
    window.resize(1000, 730);
    window.show();
    return app.exec();
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc > 1 && std::strcmp(argv[1], "--bare-window") == 0)
        return bareWindow(argc, argv);

    bench::PrivateDisplay display(1920, 1080);
    ::setenv("DISPLAY", display.name().c_str(), 1);
    const fs::path scratch = fs::temp_directory_path() / ("tarvo-ui-bench-" + std::to_string(getpid()));
    fs::create_directories(scratch / "runtime");
    fs::permissions(scratch / "runtime", fs::perms::owner_all);
    // Private settings and instance socket; no sound server is needed to show the window.
    ::setenv("HOME", scratch.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (scratch / "runtime").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (scratch / "config").c_str(), 1);

    // Start-up, five launches each, alternating.
    std::vector<double> ours;
    std::vector<double> bare;
    const std::string self = fs::canonical("/proc/self/exe").string();
    for (int i = 0; i < 5; ++i) {
        ours.push_back(secondsToWindow({TARVO_CAPTURE_EXE}, MainWindow::kTitle));
        bare.push_back(secondsToWindow({self, "--bare-window"}, kBareTitle));
    }

    // Renders, in this process, on the scripted capture service.
    TimingApplication<QApplication> app(argc, argv);
    test::ScriptedCaptureService capture;
    capture.content.displays = {test::ScriptedCaptureService::display(1, 640, 360)};
    capture.content.windows = {
        test::ScriptedCaptureService::window(11, "终端", "编译日志", 800, 600, "org.example.terminal")};
    test::FakeDesktop desktop;
    desktop.preferences.values[Recorder::kFolderPreferenceKey] = (scratch / "Recordings").string();
    auto recorder = std::make_unique<Recorder>(desktop.recorderServices(capture));
    auto window = std::make_unique<MainWindow>(*recorder, desktop.folderPanel);
    window->show();
    ui::MainView& view = window->view();
    // Queued calls to the view are its renders.
    app.measures = [&view](QObject* receiver, QEvent* event) {
        return receiver == &view && event->type() == QEvent::MetaCall;
    };
    runUntil([&] { return !recorder->displays().empty() && !recorder->loading(); });
    runFor(std::chrono::milliseconds(500));

    // Nothing changes: no render.
    const int rendersBefore = view.renderCount();
    runFor(std::chrono::seconds(2));
    const int idleRenders = view.renderCount() - rendersBefore;

    // Settings changing, several at a time, as a user's clicks do.
    app.nanoseconds.clear();
    for (int i = 0; i < 100; ++i) {
        const int before = view.renderCount();
        recorder->setFps(i % 2 ? 30 : 60);
        recorder->setQuality(Quality::allCases[static_cast<std::size_t>(i) % 3]);
        recorder->setWindowMode(i % 4 >= 2);
        recorder->setSystemSound(i % 3 != 0);
        runUntil([&] { return view.renderCount() > before; });
    }
    const std::vector<double> settingRenders = app.take(1e6);

    // A recording: a render per tick and per phase.
    recorder->setWindowMode(false);
    recorder->setCountdownEnabled(false);
    runFor(std::chrono::milliseconds(100));
    app.nanoseconds.clear();
    recorder->start();
    runUntil([&] { return recorder->phase() == Phase::recording; });
    runFor(std::chrono::seconds(5));
    bool stopped = false;
    auto stopping = [&]() -> QCoro::Task<> {
        co_await recorder->stop();
        stopped = true;
    }();
    runUntil([&] { return stopped; });
    const std::vector<double> recordingRenders = app.take(1e6);
    window->showNormal();
    runFor(std::chrono::milliseconds(300));

    // A full repaint of the window, for scale.
    std::vector<double> repaints;
    for (int i = 0; i < 30; ++i) {
        QElapsedTimer clock;
        clock.start();
        window->repaint();
        repaints.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
    }

    window.reset();
    recorder.reset();
    std::error_code ignored;
    fs::remove_all(scratch, ignored);

    std::printf("ui: start-up to a shown main window, 5 launches each on a private Xvfb\n");
    std::printf("  tarvo-capture  median %.0f ms, worst %.0f ms\n", median(ours) * 1000, worst(ours) * 1000);
    std::printf("  bare Qt window median %.0f ms, worst %.0f ms; ratio %.2f\n", median(bare) * 1000,
                worst(bare) * 1000, median(bare) > 0 ? median(ours) / median(bare) : 0.0);
    std::printf("ui: renders of the whole view\n");
    std::printf("  nothing changing for 2 s: %d renders\n", idleRenders);
    std::printf("  settings changing: %zu renders, median %.2f ms, worst %.2f ms\n", settingRenders.size(),
                median(settingRenders), worst(settingRenders));
    std::printf("  recording 5 s:     %zu renders, median %.2f ms, worst %.2f ms\n", recordingRenders.size(),
                median(recordingRenders), worst(recordingRenders));
    std::printf("  full repaint of the window: median %.2f ms; render median / repaint median %.2f\n",
                median(repaints), median(repaints) > 0 ? median(settingRenders) / median(repaints) : 0.0);
    return 0;
}
