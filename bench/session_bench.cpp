// The main thread's work per supervision tick during a long recording: a scripted 60 fps
// source and the real writer, every timer event on the main thread timed. Prints the median
// and the worst tick beside the cost of an empty timer event measured in the same run.

#include "session/Recorder.h"
#include "support/FakeDesktop.h"
#include "support/ScriptedCaptureService.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

using namespace tarvo;
namespace fs = std::filesystem;

namespace {

// Times every timer event delivered to a QTimer while `measuring` is on.
class TimingApplication : public QCoreApplication {
public:
    using QCoreApplication::QCoreApplication;
    bool measuring = false;
    std::vector<double> microseconds;

    bool notify(QObject* receiver, QEvent* event) override
    {
        if (!measuring || event->type() != QEvent::Timer || !qobject_cast<QTimer*>(receiver))
            return QCoreApplication::notify(receiver, event);
        QElapsedTimer clock;
        clock.start();
        const bool handled = QCoreApplication::notify(receiver, event);
        microseconds.push_back(static_cast<double>(clock.nsecsElapsed()) / 1000.0);
        return handled;
    }
};

void runFor(std::chrono::milliseconds duration)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < duration.count())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

struct Summary {
    std::size_t count = 0;
    double median = 0;
    double worst = 0;
};

Summary summarise(std::vector<double> values)
{
    Summary s;
    s.count = values.size();
    if (values.empty())
        return s;
    std::sort(values.begin(), values.end());
    s.median = values[values.size() / 2];
    s.worst = values.back();
    return s;
}

// The same timer machinery with an empty slot: what a tick costs before it does anything.
Summary emptyTicks(TimingApplication& app, std::chrono::milliseconds duration)
{
    app.microseconds.clear();
    QTimer timer;
    timer.setInterval(250);
    QObject::connect(&timer, &QTimer::timeout, [] {});
    timer.start();
    app.measuring = true;
    runFor(duration);
    app.measuring = false;
    return summarise(app.microseconds);
}

}  // namespace

int main(int argc, char* argv[])
{
    TimingApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(6, std::atoi(argv[1])) : 60;

    const fs::path folder = fs::temp_directory_path() /
                            ("tarvo-session-bench-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString());
    test::ScriptedCaptureService capture;
    capture.content.displays = {test::ScriptedCaptureService::display(1, 1280, 720)};
    test::FakePower power;
    test::FakeWorkspace workspace;
    test::FakeScreens screens;
    test::FakePreferences preferences;
    preferences.values[Recorder::kFolderPreferenceKey] = folder.string();
    test::FakeFolderPanel folderPanel;
    test::FakeStandardLocations locations;

    Recorder recorder(RecorderServices{
        .capture = capture,
        .power = power,
        .workspace = workspace,
        .screens = screens,
        .preferences = preferences,
        .folderPanel = folderPanel,
        .locations = locations,
    });
    recorder.setQuality(Quality::compatible);
    recorder.setFps(60);
    recorder.setCountdownEnabled(false);

    bool loaded = false;
    auto loading = [&]() -> QCoro::Task<> {
        co_await recorder.loadSources();
        loaded = true;
    }();
    while (!loaded)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);

    recorder.start();
    while (recorder.phase() != Phase::recording && (recorder.hasStartTask() || recorder.phase() != Phase::idle))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (recorder.phase() != Phase::recording) {
        std::fprintf(stderr, "session bench: the recording did not start: %s\n",
                     recorder.error().value_or("?").c_str());
        return 1;
    }

    app.measuring = true;
    runFor(std::chrono::seconds(seconds));
    app.measuring = false;
    const Summary ticks = summarise(app.microseconds);

    bool stopped = false;
    auto stopping = [&]() -> QCoro::Task<> {
        co_await recorder.stop();
        stopped = true;
    }();
    while (!stopped)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    const std::string notice = recorder.notice();

    const Summary empty = emptyTicks(app, std::chrono::seconds(5));
    std::error_code ignored;
    fs::remove_all(folder, ignored);

    std::printf("session: %d s at 60 fps 1280x720 (兼容), %s\n", seconds, notice.c_str());
    std::printf("  tick: %zu ticks, median %.1f µs, worst %.1f µs\n", ticks.count, ticks.median, ticks.worst);
    std::printf("  empty timer event: median %.1f µs, worst %.1f µs; tick median / empty = %.1f\n", empty.median,
                empty.worst, empty.median > 0 ? ticks.median / empty.median : 0.0);
    return 0;
}
