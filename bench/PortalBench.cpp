/*
 * Compares the CPU cost of the portal capture backend with that of a bare consumer which only
 * copies each picture, on a Wayland test desktop. A terminal keeps the screen changing while
 * runBareConsumer() and runBackend() take turns, and their CPU time is divided by the frames each
 * received. The backend then records into a real movie file, to set the frames delivered against
 * those written, and last runs on a still screen. TestDesktop has to come first, since it puts the
 * session's environment into this process for the capture service and the terminal to use.
 */
#include "PortalBench.h"

#include "encoding/MovieWriter.h"
#include "platform/Preferences.h"
#include "platform/portal/PortalCapture.h"
#include "platform/portal/PortalServices.h"
#include "platform/portal/ScreenCast.h"
#include "support/AwaitTask.h"
#include "support/ProductBackends.h"

#include <QProcess>
#include <QThread>

#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <stdexcept>
#include <vector>

namespace tarvo::bench {

namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFps = 30;

double processCpuSeconds()
{
    // User and system time of all threads of this process. Child processes are not in it, so the
    // terminal's drawing is not charged to the capture.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Values last as long as the object, so one run of the bench leaves no stored choice behind for
// the next. A key never set gives nullopt, not an empty string.
class MemoryPreferences final : public Preferences {
public:
    std::optional<std::string> string(const std::string& key) const override
    {
        const auto found = values_.find(key);
        return found == values_.end() ? std::nullopt : std::optional(found->second);
    }
    void setString(const std::string& key, const std::string& value) override { values_[key] = value; }

private:
    std::map<std::string, std::string> values_;
};

// The test desktop, up for the bench's lifetime; this process joins its session.
class TestDesktop {
public:
    explicit TestDesktop(const std::filesystem::path& folder) : folder_(folder)
    {
        std::filesystem::create_directories(folder_);
        std::filesystem::permissions(folder_.parent_path(), std::filesystem::perms::others_read
                                                                | std::filesystem::perms::others_exec,
                                     std::filesystem::perm_options::add);
        // A script that cannot be started or crashes gives a negative result, so this check
        // catches those cases as well as a failing exit code.
        if (QProcess::execute(QStringLiteral(TARVO_SOURCE_DIR "/tests/wayland/testbed.sh"),
                              {QStringLiteral("up"), QString::fromStdString(folder_.string())})
            != 0)
            throw std::runtime_error("the Wayland test desktop did not start");
        // A child shell cannot change its parent's environment, so it sources env.sh and prints
        // the outcome, which is then copied in here. Entries end in NUL because a value may itself
        // contain line breaks.
        QProcess shell;
        shell.start(QStringLiteral("bash"), {QStringLiteral("-c"),
                                             QStringLiteral(". '%1/env.sh' && env -0").arg(QString::fromStdString(folder_.string()))});
        shell.waitForFinished();
        for (const QByteArray& entry : shell.readAllStandardOutput().split('\0')) {
            const int equals = entry.indexOf('=');
            // Splits at the first equals sign, so "A=b=c" sets A to "b=c". The empty piece after
            // the last NUL has none and is passed over.
            if (equals > 0)
                ::setenv(entry.left(equals).constData(), entry.mid(equals + 1).constData(), 1);
        }
        ::unsetenv("DISPLAY");
    }
    ~TestDesktop()
    {
        // The terminal is still running when the bench leaves early or by an exception; it is
        // stopped before its desktop goes down.
        if (terminal_)
            stopChanging();
        QProcess::execute(QStringLiteral(TARVO_SOURCE_DIR "/tests/wayland/testbed.sh"),
                          {QStringLiteral("down"), QString::fromStdString(folder_.string())});
    }

    // A terminal filling the screen with new lines as fast as it can draw them.
    void startChanging()
    {
        terminal_ = std::make_unique<QProcess>();
        // The 5 ms sleep limits it to some 200 lines a second, still well above the 30 frames a
        // second asked for.
        terminal_->start(QStringLiteral("foot"),
                         {QStringLiteral("sh"), QStringLiteral("-c"),
                          QStringLiteral("i=0; while :; do i=$((i+1)); echo \"line $i\"; sleep 0.005; done")});
        terminal_->waitForStarted();
        // Leaves the terminal time to open its window and begin scrolling before anything is
        // measured.
        QThread::msleep(1500);
    }
    // Needs a running terminal, as terminal_ is used unchecked. The last second lets the screen
    // settle, so that closing the window does not count as change in the still measurement.
    void stopChanging()
    {
        terminal_->terminate();
        terminal_->waitForFinished(5000);
        terminal_.reset();
        QThread::msleep(1000);
    }

private:
    std::filesystem::path folder_;
    std::unique_ptr<QProcess> terminal_;
};

// Counts complete frames, and hands them on to a writer when there is one.
class CountingOutput final : public StreamOutput {
public:
    explicit CountingOutput(std::shared_ptr<MovieWriter> writer = nullptr) : writer_(std::move(writer)) {}
    void stream(Stream& stream, const SampleBuffer::Ptr& sample, StreamOutputType type) override
    {
        // A sample with any other status, or none, is counted in neither total, yet it goes on to
        // the writer like the rest.
        const auto status = frameStatusOf(*sample);
        if (status == static_cast<int64_t>(FrameStatus::complete))
            ++frames;
        else if (status == static_cast<int64_t>(FrameStatus::idle))
            ++idleFrames;
        if (writer_)
            writer_->stream(stream, sample, type);
    }
    // Atomic because the stream's queue adds to them while runBackend() reads them from its own
    // thread.
    std::atomic<long> frames{0};
    std::atomic<long> idleFrames{0};

private:
    std::shared_ptr<MovieWriter> writer_;
};

StreamConfiguration configuration()
{
    StreamConfiguration c;
    c.width = kWidth;
    c.height = kHeight;
    c.minimumFrameInterval = MediaTime::make(1, kFps);
    c.queueDepth = 6;
    return c;
}

struct Run {
    long frames = 0;
    double cpuSeconds = 0;
    long idleFrames = 0;
};

// The backend as the recorder drives it, for `seconds`, into `output` on `queue`.
Run runBackend(CaptureService& service, std::shared_ptr<CountingOutput> output, SerialQueue& queue, int seconds)
{
    // The source is confirmed before the content is asked for, and the first display listed is
    // taken, so there must be at least one. The output is attached before the capture starts, so
    // it misses no early frame.
    testing::awaitTask(service.confirmSource(SourceRequest{false, true, kFps}));
    const ShareableContent content = testing::awaitTask(service.shareableContent(true, true));
    auto stream = service.makeStream(ContentFilter::display(content.displays.front(), {}), configuration(), nullptr);
    stream->addStreamOutput(output, StreamOutputType::screen, queue);
    testing::awaitTask(stream->startCapture());
    // From here on, as the bare consumer counts: the steady state, not the connection.
    const long framesBefore = output->frames.load();
    const long idleBefore = output->idleFrames.load();
    const double before = processCpuSeconds();
    QThread::sleep(seconds);
    // Read before stopCapture(), so that the cost of tearing the stream down stays out of the
    // figure.
    const double cpuSeconds = processCpuSeconds() - before;
    const long frames = output->frames.load() - framesBefore;
    const long idleFrames = output->idleFrames.load() - idleBefore;
    testing::awaitTask(stream->stopCapture());
    return Run{frames, cpuSeconds, idleFrames};
}

// A consumer that takes each buffer and only copies it out, on the same portal.
Run runBareConsumer(int seconds)
{
    portal::StartedScreenCast cast = testing::awaitTask(portal::startScreenCast(SourceRequest{false, true, kFps}, {}));
    portal::PortalCapture capture(std::move(cast.session), cast.node, kFps, nullptr);
    // Rows on the same 64-byte boundary as the recorder's frames: a copy into memory off that
    // boundary (a plain vector's) takes twice as long on the development machine, which made
    // this reference look slow.
    PixelBuffer copy(kWidth, kHeight);
    std::atomic<long> frames{0};
    const double before = processCpuSeconds();
    capture.setPictureSink(
        [&](const portal::LentPicture& picture) {
            // Copied row by row because the two strides may differ, and clipped to the size of the
            // copy. A full row is 1280 × 4 = 5120 bytes.
            for (int y = 0; y < picture.height && y < kHeight; ++y)
                std::memcpy(copy.row(y), picture.data + static_cast<std::size_t>(y) * picture.stride,
                            static_cast<std::size_t>(std::min(picture.width, kWidth)) * 4);
            ++frames;
        },
        nullptr, {}, hostTimeNow());
    QThread::sleep(seconds);
    const Run run{frames.load(), processCpuSeconds() - before};
    // The sink refers to copy and frames, which are destroyed before capture is; it is taken away
    // first so that no late picture writes to them.
    capture.setPictureSink(nullptr, nullptr, {}, MediaTime::invalid());
    return run;
}

}  // namespace

void comparePortalCapture(const std::filesystem::path& scratch)
{
    // Declared first and so destroyed last: the desktop stays up until the service and the queue
    // are gone. The preferences likewise outlive the service that was given them.
    TestDesktop desktop(scratch / "portal" / "desktop");
    MemoryPreferences preferences;
    const auto service = portal::makeCaptureService(nullptr, preferences);
    SerialQueue queue("bench.portal");
    desktop.startChanging();

    // Rounds in the order bare, ours, ours, bare, …: what drifts over the run (the terminal's
    // pace, the desktop's) weighs on both alike.
    constexpr int kRounds = 4;
    constexpr int kRoundSeconds = 10;
    constexpr int kCpuSeconds = kRounds * kRoundSeconds;
    Run bare;
    Run ours;
    // Idle frames are not summed, as the comparison under continuous change does not print them.
    const auto add = [](Run& total, const Run& round) {
        total.frames += round.frames;
        total.cpuSeconds += round.cpuSeconds;
    };
    for (int round = 0; round < kRounds; ++round) {
        // Over four rounds bare runs in places 1, 4, 5 and 8 and ours in 2, 3, 6 and 7. Both add
        // up to 18, so a steady drift cancels out.
        const bool bareFirst = round % 2 == 0;
        if (bareFirst)
            add(bare, runBareConsumer(kRoundSeconds));
        add(ours, runBackend(*service, std::make_shared<CountingOutput>(), queue, kRoundSeconds));
        if (!bareFirst)
            add(bare, runBareConsumer(kRoundSeconds));
    }
    // Both counts are divisors below.
    if (bare.frames == 0 || ours.frames == 0) {
        std::fprintf(stderr, "portal: no frames came\n");
        return;
    }
    // For example, 0.6 s of CPU over 1200 frames, 40 s at 30 fps, is 0.5 ms per frame.
    const double bareMs = 1e3 * bare.cpuSeconds / static_cast<double>(bare.frames);
    const double oursMs = 1e3 * ours.cpuSeconds / static_cast<double>(ours.frames);
    std::printf("portal 1280x720, continuous change, %d s: ours %.2f ms CPU per frame (%ld frames, %.1f fps) | bare "
                "copying consumer %.2f ms (%ld frames, %.1f fps) | ratio %.2f\n",
                kCpuSeconds, oursMs, ours.frames, ours.frames / double(kCpuSeconds), bareMs, bare.frames,
                bare.frames / double(kCpuSeconds), oursMs / bareMs);

    // Into a real file: every frame the stream delivered should be in it.
    constexpr int kFileSeconds = 60;
    const auto file = scratch / "portal" / "compatible.mp4";
    auto writer = std::make_shared<MovieWriter>(file, kWidth, kHeight, kFps, Quality::compatible, false,
                                                test::productMovieBackend());
    auto counting = std::make_shared<CountingOutput>(writer);
    // Frames arrive on the writer's own serial queue, the one finish() is posted to below, so
    // finishing waits behind frames already queued there and never runs beside one.
    const Run recorded = runBackend(*service, counting, writer->queue(), kFileSeconds);
    std::promise<MovieWriter::FinishResult> finished;
    writer->queue().async([&] { writer->finish(hostTimeNow(), [&](MovieWriter::FinishResult r) { finished.set_value(r); }); });
    // Blocks until the writer reports back, which also keeps the promise and the writer alive for
    // the callbacks that hold them by reference.
    const auto result = finished.get_future().get();
    if (const auto* counts = std::get_if<MovieWriter::Counts>(&result))
        std::printf("portal compatible 1280x720@%d, continuous change, %d s: %ld frames delivered, %ld in the file "
                    "(%.1f %%), %ld dropped\n",
                    kFps, kFileSeconds, recorded.frames, static_cast<long>(counts->frames),
                    100.0 * static_cast<double>(counts->frames) / static_cast<double>(recorded.frames),
                    static_cast<long>(counts->dropped));
    else
        std::fprintf(stderr, "portal: the file failed\n");

    desktop.stopChanging();
    constexpr int kStillSeconds = 20;
    const Run still = runBackend(*service, std::make_shared<CountingOutput>(), queue, kStillSeconds);
    // Given as a share of one core and not per frame, since a still screen may bring hardly any
    // complete frames: 0.4 s of CPU in 20 s is 2 %.
    std::printf("portal still screen, %d s: ours CPU %.2f s = %.2f %% of a core (%ld complete frames, %ld idle)\n",
                kStillSeconds, still.cpuSeconds, 100 * still.cpuSeconds / kStillSeconds, still.frames, still.idleFrames);
    std::fflush(stdout);
}

}  // namespace tarvo::bench
