// The main thread's work per supervision tick during a long recording: a scripted 60 fps
// source and the real writer, every timer event on the main thread timed. Prints the median
// and the worst tick beside the cost of an empty timer event measured in the same run.

#include "EventTiming.h"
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
using namespace tarvo::bench;
namespace fs = std::filesystem;

namespace {

// Keeps only timer events delivered to a QTimer; an object running its own startTimer() timer
// fails the cast and is left out. The recording and the empty-slot run share this filter, so their
// figures compare like with like.
bool isTimerTick(QObject* receiver, QEvent* event)
{
    return event->type() == QEvent::Timer && qobject_cast<QTimer*>(receiver);
}

struct Summary {
    std::size_t count = 0;
    double median = 0;
    double worst = 0;
};

// Takes the values by copy because it sorts them. For an even count the median is the upper of the
// two middle values: of 10, 20, 30 and 40, index 4 / 2 = 2 gives 30. An empty list returns zeros,
// which the final ratio checks for.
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
Summary emptyTicks(TimingApplication<QCoreApplication>& app, std::chrono::milliseconds duration)
{
    QTimer timer;
    // At 250 ms, the 5 s that main allows yields about 20 events to summarise.
    timer.setInterval(250);
    QObject::connect(&timer, &QTimer::timeout, [] {});
    timer.start();
    app.measures = isTimerTick;
    runFor(duration);
    app.measures = nullptr;
    return summarise(app.take(1e3));
}

}  // namespace

int main(int argc, char* argv[])
{
    TimingApplication<QCoreApplication> app(argc, argv);
    // atoi gives 0 for text that is no number, so such an argument runs the minimum of 6 s, not
    // the default 60.
    const int seconds = argc > 1 ? std::max(6, std::atoi(argv[1])) : 60;

    const fs::path folder = fs::temp_directory_path() /
                            ("tarvo-session-bench-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString());
    test::ScriptedCaptureService capture;
    capture.content.displays = {test::ScriptedCaptureService::display(1, 1280, 720)};
    test::FakeDesktop desktop;
    desktop.preferences.values[Recorder::kFolderPreferenceKey] = folder.string();
    Recorder recorder(desktop.recorderServices(capture));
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
    // The phase can still be idle while the start task is pending, so idle alone does not end the
    // wait. It ends on recording, or once the phase is idle with no task left, when the start has
    // come to nothing.
    while (recorder.phase() != Phase::recording && (recorder.hasStartTask() || recorder.phase() != Phase::idle))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (recorder.phase() != Phase::recording) {
        std::fprintf(stderr, "session bench: the recording did not start: %s\n",
                     recorder.error().value_or("?").c_str());
        return 1;
    }

    // Measured only between the start and the stop, so the one-off work of either cannot appear as
    // the worst tick.
    app.measures = isTimerTick;
    runFor(std::chrono::seconds(seconds));
    app.measures = nullptr;
    const Summary ticks = summarise(app.take(1e3));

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
    // The error_code overload does not throw, so a failed clean-up cannot lose the figures printed
    // below.
    fs::remove_all(folder, ignored);

    std::printf("session: %d s at 60 fps 1280x720 (兼容), %s\n", seconds, notice.c_str());
    std::printf("  tick: %zu ticks, median %.1f µs, worst %.1f µs\n", ticks.count, ticks.median, ticks.worst);
    std::printf("  empty timer event: median %.1f µs, worst %.1f µs; tick median / empty = %.1f\n", empty.median,
                empty.worst, empty.median > 0 ? ticks.median / empty.median : 0.0);
    return 0;
}
