#include "CountdownBench.h"

#include "ScreenMotion.h"
#include "platform/AudioCapture.h"
#include "platform/pulse/PulseServices.h"
#include "platform/x11/X11Services.h"
#include "pulse/PulseServers.h"
#include "session/Recorder.h"
#include "support/AwaitTask.h"
#include "support/FakeDesktop.h"
#include "support/ForwardingAssetWriter.h"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::bench {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC, the host clock

// When the writer was made and began writing (the file appears), and the capture time of its
// first picture. Set on the threads that make and feed the writer, read once it has started.
struct WriterMoments {
    std::optional<Clock::time_point> made;
    std::optional<Clock::time_point> opened;
    std::optional<Clock::time_point> firstPicture;
};

class TimedWriter final : public test::ForwardingAssetWriter {
public:
    TimedWriter(std::unique_ptr<AssetWriter> inner, std::shared_ptr<WriterMoments> moments)
        : ForwardingAssetWriter(std::move(inner)), moments_(std::move(moments))
    {
    }
    bool startWriting() override
    {
        moments_->opened = Clock::now();
        return ForwardingAssetWriter::startWriting();
    }
    void startSession(const MediaTime& sourceTime) override
    {
        moments_->firstPicture =
            Clock::time_point(std::chrono::nanoseconds(sourceTime.converted(kHostTimescale).value));
        ForwardingAssetWriter::startSession(sourceTime);
    }

private:
    std::shared_ptr<WriterMoments> moments_;
};

struct StartFigures {
    double countdown = 0;     // from the countdown's first number to its end, s
    double firstPicture = 0;  // from the countdown's end to the first picture's capture time, s
    double hideBefore = 0;    // how long before the first picture the window hides, s
    double fileAfterEnd = 0;  // when the file appeared, from the countdown's end, s
    double madeBeforeEnd = 0; // when the writer (its encoders) was made, before the countdown's end, s
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// With `countdown` off the start prepares nothing ahead: its figures are from start() on.
std::optional<StartFigures> oneStart(CaptureService& capture, Quality quality, bool countdown, const fs::path& folder)
{
    fs::remove_all(folder);
    fs::create_directories(folder);
    test::FakeDesktop desktop;
    desktop.preferences.values[Recorder::kFolderPreferenceKey] = folder.string();
    RecorderServices services = desktop.recorderServices(capture);
    auto moments = std::make_shared<WriterMoments>();
    services.movie.makeWriter = [moments, inner = services.movie.makeWriter](const fs::path& url, FileType type) {
        moments->made = Clock::now();
        return std::make_unique<TimedWriter>(inner(url, type), moments);
    };
    services.checkSystemSound = [] { pulse::makeSystemAudioCapture()->checkServer(); };

    Recorder recorder(services);
    recorder.setQuality(quality);
    recorder.setFps(30);
    recorder.setSystemSound(true);
    recorder.setCountdownEnabled(countdown);
    tarvo::testing::awaitTask(recorder.loadSources());

    std::optional<Clock::time_point> countdownShown, countdownEnded, hidden;
    QObject::connect(&recorder, &Recorder::changed, [&] {
        const Phase phase = recorder.phase();
        if (phase == Phase::countdown && !countdownShown)
            countdownShown = Clock::now();
        if (phase != Phase::countdown && countdownShown && !countdownEnded)
            countdownEnded = Clock::now();
        // What the main window follows: it minimises itself once the capture of its display starts.
        if ((phase == Phase::starting || phase == Phase::recording) && !hidden)
            hidden = Clock::now();
    });
    if (!countdown)
        countdownShown = countdownEnded = Clock::now();
    recorder.start();
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline && !(moments->firstPicture && recorder.phase() == Phase::recording)
           && (recorder.hasStartTask() || recorder.phase() != Phase::idle))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::optional<StartFigures> figures;
    if (moments->firstPicture && countdownShown && countdownEnded && hidden && moments->made && moments->opened)
        figures = StartFigures{seconds(*countdownEnded - *countdownShown),
                               seconds(*moments->firstPicture - *countdownEnded),
                               seconds(*moments->firstPicture - *hidden), seconds(*moments->opened - *countdownEnded),
                               seconds(*countdownEnded - *moments->made)};
    else
        std::fprintf(stderr, "countdown: the recording did not start: %s\n", recorder.error().value_or("?").c_str());
    if (recorder.phase() == Phase::recording)
        tarvo::testing::awaitTask(recorder.stop());
    fs::remove_all(folder);
    return figures;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

void measureCountdownStart(const fs::path& scratch)
{
    constexpr int kRuns = 5;
    const PrivateDisplay display(1920, 1080);
    const ScreenMotion motion(display, 30);
    test::PrivatePulseServer server({"module-null-sink sink_name=out rate=48000"});
    const test::ScopedEnvironment address("PULSE_SERVER", server.address());
    const test::ScopedEnvironment x("DISPLAY", display.name());
    const auto capture = x11::makeCaptureService(pulse::makeComputerSoundCapture);

    for (const Quality::Case preset : {Quality::clear, Quality::compatible, Quality::editing}) {
        const Quality quality(preset);
        std::vector<double> countdown, first, hide, file, made, unprepared;
        for (int run = 0; run < kRuns; ++run) {
            // In turns, so that a change of the machine's load weighs on both.
            const auto reference = oneStart(*capture, quality, false, scratch / "countdown");
            const auto figures = oneStart(*capture, quality, true, scratch / "countdown");
            if (!figures || !reference)
                return;
            unprepared.push_back(reference->firstPicture);
            countdown.push_back(figures->countdown);
            first.push_back(figures->firstPicture);
            hide.push_back(figures->hideBefore);
            file.push_back(figures->fileAfterEnd);
            made.push_back(figures->madeBeforeEnd);
        }
        const auto [least, most] = std::minmax_element(first.begin(), first.end());
        std::printf("countdown %-10s 1920x1080@30 with system sound, %d starts: countdown %.3f s; its end to the "
                    "first picture median %.3f s (%.3f–%.3f); window hides %.3f s before it; file appears %+.3f s "
                    "from the end; writer made %.3f s before the end | without a countdown (nothing prepared) "
                    "start() to the first picture %.3f s\n",
                    std::string(quality.title()).c_str(), kRuns, median(countdown), median(first), *least, *most,
                    median(hide), median(file), median(made), median(unprepared));
        std::fflush(stdout);
    }
}

}  // namespace tarvo::bench
