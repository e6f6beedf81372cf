// Real captures of private X servers that show full-screen motion, against ffmpeg's x11grab
// with the same encoder and settings in the same run:
//   - whole recordings through the tarvo-capture command line (frames in the file, frames the
//     writer dropped, CPU time), per preset and size, and with motion in a small area only;
//   - the cost of one grab with the pointer and the colour conversion the writer does;
//   - a region of a display against the whole display and against x11grab of the same area;
//   - the CPU time of recording a static screen for a minute;
//   - the CPU time of a recording of motion while paused, against while it records;
//   - the sound's offset from the picture after 50 pauses, against a recording without;
//   - the CPU of recording the microphone beside the system sound, against system sound alone;
//   - the CPU of recording one and of three applications' sound, against system sound alone;
//   - what system sound adds to a still or paused recording, the sound server counted
//     (TARVO_SOUND_COST_SECONDS per phase, 30 by default), on PulseAudio and on PipeWire;
//   - the offset of each sound track (mix, system sound, microphone) over a long recording
//     (TARVO_SOUND_SYNC_SECONDS, 60 by default), on PulseAudio and on PipeWire;
//   - pictures kept evenly by a recording starved of CPU (overload);
//   - the start after a countdown: from its end to the first picture, per preset;
//   - `soak`, run only when named: a long take with both sources (TARVO_SOAK_SECONDS, 1800 by
//     default) on each server, or the one TARVO_SOAK_SERVER names (pulseaudio, pipewire);
//     `soak-app` the same with only one application's sound recorded, pauses and a restarted
//     stream; `soak-timed` scheduled by --at and ended by --until, with pauses.
// Prints ratios; judges nothing by an absolute time.

#include "CountdownBench.h"
#include "OverloadBench.h"
#include "PauseSyncBench.h"
#include "PortalBench.h"
#include "SoundBench.h"
#include "SoundCostBench.h"
#include "ScreenMotion.h"
#include "encoding/Quality.h"
#include "platform/Error.h"
#include "platform/ffmpeg/EncoderRecipe.h"
#include "platform/x11/X11Services.h"
#include "support/AwaitTask.h"
#include "support/MovieFile.h"

extern "C" {
#include <libswscale/swscale.h>
#include <libavutil/frame.h>
}

#include <QCoreApplication>
#include <QCoro/QCoroTask>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace tarvo;
using namespace tarvo::bench;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

struct FileFacts {
    long frames = 0;
    double seconds = 0;
    double fps() const { return seconds > 0 ? static_cast<double>(frames) / seconds : 0; }
};

// The preset's name on the command line.
std::string optionName(Quality quality)
{
    switch (quality.value()) {
    case Quality::clear:
        return "clear";
    case Quality::compatible:
        return "compatible";
    case Quality::editing:
        return "editing";
    }
    return {};
}

// Frames and length of a movie's video track, from its index (nothing decoded).
FileFacts probe(const fs::path& file)
{
    const auto probed = test::probeVideoPackets(file);
    return FileFacts{static_cast<long>(probed.packets.size()), probed.containerSeconds};
}

struct Recording {
    bool ok = false;
    FileFacts file;
    long dropped = -1;  // frames the writer turned away; -1 where the tool does not say
    double cpuSeconds = 0;
    double wallSeconds = 0;
    double cpuShare() const { return wallSeconds > 0 ? cpuSeconds / wallSeconds : 0; }
};

// A rectangle of a display in pixels; an empty one is the whole display.
struct Area {
    int x = 0, y = 0, width = 0, height = 0;
};

// The product, as a user would run it.
Recording recordOurs(const PrivateDisplay& display, Quality quality, int fps, int seconds, const fs::path& folder,
                     Area area = {})
{
    fs::remove_all(folder);
    const fs::path log = folder.string() + ".log";
    std::vector<std::string> args{TARVO_CAPTURE_EXE, "record", "--no-audio", "--no-countdown", "--quality",
                                  optionName(quality), "--fps", std::to_string(fps), "--seconds",
                                  std::to_string(seconds), "--folder", folder.string()};
    if (area.width > 0) {
        args.push_back("--region");
        args.push_back(std::to_string(area.x) + "," + std::to_string(area.y) + "," + std::to_string(area.width) + "x"
                       + std::to_string(area.height));
    }
    const ChildRun run = runChild(args, display.name(), log.string());
    Recording r;
    r.cpuSeconds = run.cpuSeconds;
    r.wallSeconds = run.wallSeconds;
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The saved notice names the dropped frames, when there were any: "（N 帧丢弃，…）".
    r.dropped = 0;
    if (const auto mark = text.find(" 帧丢弃"); mark != std::string::npos) {
        auto digits = mark;
        while (digits > 0 && std::isdigit(static_cast<unsigned char>(text[digits - 1])))
            --digits;
        r.dropped = std::stol(text.substr(digits, mark - digits));
    }
    std::string last;
    for (std::istringstream lines(text); std::getline(lines, last);)
        if (!last.empty() && fs::exists(last))
            r.file = probe(last);
    r.ok = run.status == 0 && r.file.frames > 0;
    if (!r.ok)
        std::fprintf(stderr, "tarvo-capture record failed (status %d):\n%s\n", run.status, text.c_str());
    fs::remove_all(folder);
    fs::remove(log);
    return r;
}

// The ffmpeg command-line tool grabbing the same display with the same encoder recipe.
Recording recordReference(const PrivateDisplay& display, Quality quality, int fps, int seconds, const fs::path& file,
                          Area area = {})
{
    if (area.width == 0)
        area = Area{0, 0, display.width(), display.height()};
    const VideoSettings settings = quality.videoSettings(area.width, area.height, fps);
    const auto recipe = ffmpeg::recipeFor(settings);
    std::string input = display.name();
    if (area.x != 0 || area.y != 0)
        input += "+" + std::to_string(area.x) + "," + std::to_string(area.y);
    std::vector<std::string> args{"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "x11grab",
                                  "-draw_mouse", "1", "-framerate", std::to_string(fps), "-video_size",
                                  std::to_string(area.width) + "x" + std::to_string(area.height), "-i",
                                  input, "-t", std::to_string(seconds),
                                  // every grabbed picture once, as a recorder writes them; a picture
                                  // in every frame slot where the preset has a constant rate
                                  "-fps_mode", settings.constantFrameRate ? "cfr" : "passthrough", "-sws_flags",
                                  "fast_bilinear", "-an", "-c:v", recipe.encoder, "-pix_fmt", recipe.pixelFormat};
    for (const auto& [key, value] : recipe.options) {
        args.push_back("-" + key);
        args.push_back(value);
    }
    if (quality.optimizesForNetworkUse()) {
        args.push_back("-movflags");
        args.push_back("+faststart");
    }
    if (quality.videoCodec() == VideoCodec::hevc) {
        args.push_back("-tag:v");
        args.push_back("hvc1");
    }
    args.push_back(file.string());
    const ChildRun run = runChild(args, "", "");
    Recording r;
    r.cpuSeconds = run.cpuSeconds;
    r.wallSeconds = run.wallSeconds;
    r.file = probe(file);
    r.ok = run.status == 0 && r.file.frames > 0;
    if (!r.ok)
        std::fprintf(stderr, "ffmpeg x11grab failed (status %d)\n", run.status);
    fs::remove(file);
    return r;
}

// Motion over the whole screen, or in an area of `areaWidth` × `areaHeight` only.
void compareRecordings(Quality quality, int width, int height, int fps, int seconds, const fs::path& scratch,
                       int areaWidth = 0, int areaHeight = 0)
{
    const PrivateDisplay display(width, height);
    // A little faster than the frame rate, so that every grab finds the screen changed.
    const ScreenMotion motion(display, fps * 5 / 4, areaWidth, areaHeight);
    const std::string what = areaWidth > 0
        ? "of motion in " + std::to_string(areaWidth) + "x" + std::to_string(areaHeight)
        : std::string("of motion");
    const Recording ours = recordOurs(display, quality, fps, seconds, scratch / "ours");
    const Recording reference =
        recordReference(display, quality, fps, seconds, scratch / ("ffmpeg." + std::string(quality.fileExtension())));
    if (!ours.ok || !reference.ok)
        return;
    std::printf("record %-10s %dx%d@%d %d s %s: ours %5.1f fps in the file (%.1f %% of %d), %ld dropped, "
                "CPU %3.0f %% of a core | ffmpeg x11grab %5.1f fps (%.1f %%), CPU %3.0f %% | fps ratio %.2f, "
                "CPU ratio %.2f\n",
                optionName(quality).c_str(), width, height, fps, seconds, what.c_str(), ours.file.fps(),
                100 * ours.file.fps() / fps, fps, ours.dropped, 100 * ours.cpuShare(), reference.file.fps(),
                100 * reference.file.fps() / fps, 100 * reference.cpuShare(), ours.file.fps() / reference.file.fps(),
                ours.cpuShare() / reference.cpuShare());
    std::fflush(stdout);
}

// A 1280×720 region in the middle of a 1920×1080 display of full-screen motion: ours against
// ours recording the whole display, and against x11grab of the same area, in one run.
void compareRegion(int seconds, const fs::path& scratch)
{
    constexpr Quality::Case kQuality = Quality::compatible;
    constexpr int kFps = 30;
    const Area region{320, 180, 1280, 720};
    const PrivateDisplay display(1920, 1080);
    const ScreenMotion motion(display, kFps * 5 / 4);
    const Recording whole = recordOurs(display, kQuality, kFps, seconds, scratch / "whole");
    const Recording ours = recordOurs(display, kQuality, kFps, seconds, scratch / "region", region);
    const Recording reference = recordReference(display, kQuality, kFps, seconds, scratch / "ffmpeg-region.mp4", region);
    if (!whole.ok || !ours.ok || !reference.ok)
        return;
    std::printf("region 1280x720 of 1920x1080 compatible @%d, %d s of motion: region %5.1f fps, %ld dropped, CPU %3.0f %% "
                "| whole display %5.1f fps, CPU %3.0f %% | ffmpeg x11grab of the area %5.1f fps, CPU %3.0f %% | "
                "CPU region/whole %.2f (target <= 0.60), region/x11grab %.2f\n",
                kFps, seconds, ours.file.fps(), ours.dropped, 100 * ours.cpuShare(), whole.file.fps(),
                100 * whole.cpuShare(), reference.file.fps(), 100 * reference.cpuShare(),
                ours.cpuShare() / whole.cpuShare(), ours.cpuShare() / reference.cpuShare());
    std::fflush(stdout);
}

// At 60 fps with the pointer shown, as the application's defaults; `quality` clear (the
// default, whose file holds one picture) or editing (a picture in every frame slot).
void compareStaticScreen(Quality quality, int seconds, const fs::path& scratch)
{
    const PrivateDisplay display(1920, 1080);
    const Recording ours = recordOurs(display, quality, 60, seconds, scratch / "ours");
    const Recording reference = recordReference(display, quality, 60, seconds,
                                                scratch / ("ffmpeg." + std::string(quality.fileExtension())));
    if (!ours.ok || !reference.ok)
        return;
    std::printf("static screen 1920x1080 %s@60 for %d s: ours CPU %.2f s = %.2f %% of a core (%ld frames in the "
                "file) | ffmpeg x11grab CPU %.2f s = %.2f %% (%ld frames) | CPU ratio %.3f\n",
                optionName(quality).c_str(), seconds, ours.cpuSeconds, 100 * ours.cpuSeconds / seconds,
                ours.file.frames, reference.cpuSeconds, 100 * reference.cpuSeconds / seconds, reference.file.frames,
                ours.cpuSeconds / reference.cpuSeconds);
    std::fflush(stdout);
}

double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Converts each complete frame to the encoder's picture format as the writer's video track
// does (swscale, fast bilinear, BT.709 limited range), on the queue the stream delivers to.
class ConvertingOutput final : public StreamOutput {
public:
    ConvertingOutput(int width, int height) : picture_(av_frame_alloc())
    {
        picture_->format = AV_PIX_FMT_YUV420P;
        picture_->width = width;
        picture_->height = height;
        av_frame_get_buffer(picture_, 0);
        converter_ = sws_getContext(width, height, AV_PIX_FMT_BGRA, width, height, AV_PIX_FMT_YUV420P,
                                    SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
        const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
        sws_setColorspaceDetails(converter_, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    }
    ~ConvertingOutput() override
    {
        sws_freeContext(converter_);
        av_frame_free(&picture_);
    }

    void stream(Stream&, const SampleBuffer::Ptr& sample, StreamOutputType) override
    {
        if (frameStatusOf(*sample) != static_cast<int64_t>(FrameStatus::complete))
            return;
        const PixelBuffer& image = *sample->imageBuffer();
        const uint8_t* source[] = {image.baseAddress()};
        const int stride[] = {static_cast<int>(image.bytesPerRow())};
        sws_scale(converter_, source, stride, 0, image.height(), picture_->data, picture_->linesize);
        std::lock_guard lock(mutex_);
        ++frames_;
        changed_.notify_all();
    }

    bool waitFor(long frames, std::chrono::seconds timeout)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return frames_ >= frames; });
    }
    long frames()
    {
        std::lock_guard lock(mutex_);
        return frames_;
    }

private:
    AVFrame* picture_;
    SwsContext* converter_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    long frames_ = 0;
};

// CPU time per complete frame of the capture service at 60 fps with the pointer shown, the
// conversion included, against x11grab converting to the same format.
void compareGrabCost()
{
    constexpr int kFrames = 600;
    const PrivateDisplay display(1920, 1080);
    const ScreenMotion motion(display, 75);
    ::setenv("DISPLAY", display.name().c_str(), 1);

    const auto service = x11::makeCaptureService(nullptr);
    const ShareableContent content = tarvo::testing::awaitTask(service->shareableContent(true, true));
    StreamConfiguration configuration;
    configuration.width = display.width();
    configuration.height = display.height();
    configuration.minimumFrameInterval = MediaTime::make(1, 60);
    configuration.queueDepth = 6;
    configuration.showsCursor = true;
    auto output = std::make_shared<ConvertingOutput>(display.width(), display.height());
    SerialQueue queue("bench.convert");
    auto stream = service->makeStream(ContentFilter::display(content.displays.front(), {}), configuration, nullptr);
    stream->addStreamOutput(output, StreamOutputType::screen, queue);
    const double cpuBefore = processCpuSeconds();
    const auto began = Clock::now();
    tarvo::testing::awaitTask(stream->startCapture());
    output->waitFor(kFrames, std::chrono::seconds(60));
    tarvo::testing::awaitTask(stream->stopCapture());
    const double ourCpu = processCpuSeconds() - cpuBefore;
    const double ourWall = std::chrono::duration<double>(Clock::now() - began).count();
    const long ourFrames = output->frames();

    const ChildRun reference = runChild({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "x11grab", "-draw_mouse",
                                         "1", "-framerate", "60", "-video_size", "1920x1080", "-i", display.name(),
                                         "-frames:v", std::to_string(kFrames), "-sws_flags", "fast_bilinear", "-vf",
                                         "format=yuv420p", "-f", "null", "-"},
                                        "", "");
    if (reference.status != 0 || ourFrames == 0) {
        std::fprintf(stderr, "grab cost: a run failed\n");
        return;
    }
    const double ours = ourCpu / static_cast<double>(ourFrames);
    const double theirs = reference.cpuSeconds / kFrames;
    std::printf("one grab 1920x1080 with pointer and conversion to yuv420p: ours %.2f ms CPU (%ld frames at %.1f fps) "
                "| ffmpeg x11grab %.2f ms CPU (%d frames at %.1f fps) | ratio %.2f\n",
                ours * 1e3, ourFrames, static_cast<double>(ourFrames) / ourWall, theirs * 1e3, kFrames,
                kFrames / reference.wallSeconds, ours / theirs);
    std::fflush(stdout);
}

}  // namespace

// User and system time of a running process so far, from /proc.
double cpuSecondsOf(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name in brackets may hold spaces: the fields are counted after its end.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15)
            ticks += std::stod(field);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One recording of a changing 1080p screen at 30 fps, 兼容: the CPU it takes while recording,
// and while paused (SIGUSR2) over as long, in the same run.
void comparePausedCost(const fs::path& scratch)
{
    constexpr auto kSpan = std::chrono::seconds(10);
    const PrivateDisplay display(1920, 1080);
    const ScreenMotion motion(display, 30 * 5 / 4);
    const fs::path folder = scratch / "paused";
    const fs::path log = scratch / "paused.log";
    fs::remove_all(folder);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t pid = spawn({TARVO_CAPTURE_EXE, "record", "--no-audio", "--no-countdown", "--quality", "compatible",
                             "--fps", "30", "--folder", folder.string()},
                            display.name(), out);
    ::close(out);
    const auto logHas = [&](const char* text) {
        std::ifstream in(log);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()).find(text)
            != std::string::npos;
    };
    for (int i = 0; i < 150 && !logHas("正在录制"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::seconds(2));  // past the encoder's start
    const double recordingFrom = cpuSecondsOf(pid);
    std::this_thread::sleep_for(kSpan);
    const double recording = cpuSecondsOf(pid) - recordingFrom;
    ::kill(pid, SIGUSR2);
    std::this_thread::sleep_for(std::chrono::seconds(2));  // what was queued is encoded
    const double pausedFrom = cpuSecondsOf(pid);
    std::this_thread::sleep_for(kSpan);
    const double paused = cpuSecondsOf(pid) - pausedFrom;
    ::kill(pid, SIGINT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const bool pausedSaid = logHas("已暂停");
    fs::remove_all(folder);
    fs::remove(log);
    const double span = std::chrono::duration<double>(kSpan).count();
    std::printf("paused 1920x1080 compatible@30 of motion: recording %.1f %% of a core, paused %.2f %% of a core "
                "(%s) | ratio %.3f\n",
                100 * recording / span, 100 * paused / span, pausedSaid ? "said 已暂停" : "NOT PAUSED", paused / recording);
    std::fflush(stdout);
}

int main(int argc, char** argv)
{
    if (argc == 5 && std::string(argv[1]) == "--motion")
        return runScreenMotion(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
    QCoreApplication app(argc, argv);
    // Cases may be named to run only those: capture_bench clear-1080p30 static
    const std::vector<std::string> only(argv + 1, argv + argc);
    const auto wanted = [&](const std::string& name) {
        return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
    };
    try {
        const fs::path scratch = fs::temp_directory_path() / "tarvo-capture-bench";
        fs::create_directories(scratch);
        constexpr int kSeconds = 20;
        if (wanted("compatible-1080p60"))
            compareRecordings(Quality::compatible, 1920, 1080, 60, kSeconds, scratch);
        if (wanted("compatible-1080p60-small"))
            compareRecordings(Quality::compatible, 1920, 1080, 60, kSeconds, scratch, 400, 300);
        if (wanted("clear-1080p30"))
            compareRecordings(Quality::clear, 1920, 1080, 30, kSeconds, scratch);
        if (wanted("editing-1080p30"))
            compareRecordings(Quality::editing, 1920, 1080, 30, kSeconds, scratch);
        if (wanted("compatible-4k30"))
            compareRecordings(Quality::compatible, 3840, 2160, 30, kSeconds, scratch);
        if (wanted("region"))
            compareRegion(kSeconds, scratch);
        if (wanted("grab"))
            compareGrabCost();
        if (wanted("static"))
            compareStaticScreen(Quality::clear, 60, scratch);
        if (wanted("static-editing"))
            compareStaticScreen(Quality::editing, 60, scratch);
        if (wanted("paused"))
            comparePausedCost(scratch);
        if (wanted("pause-sync"))
            comparePauseSync(scratch);
        if (wanted("microphone"))
            compareMicrophoneCost(scratch);
        if (wanted("application-sound"))
            compareApplicationSoundCost(scratch);
        if (wanted("sound-cost")) {
            const char* span = std::getenv("TARVO_SOUND_COST_SECONDS");
            compareSoundCost(scratch, std::chrono::seconds(span && std::atoi(span) > 0 ? std::atoi(span) : 30));
        }
        if (wanted("sound-sync")) {
            const char* length = std::getenv("TARVO_SOUND_SYNC_SECONDS");
            measureSoundSync(scratch, std::chrono::seconds(length && std::atoi(length) > 0 ? std::atoi(length) : 60));
        }
        if (wanted("overload"))
            measureOverload(scratch);
        if (wanted("countdown"))
            measureCountdownStart(scratch);
        if (wanted("portal"))
            tarvo::bench::comparePortalCapture(scratch);
        // Only when named: it lasts half an hour per server.
        for (const char* soak : {"soak", "soak-app", "soak-timed"})
            if (std::find(only.begin(), only.end(), soak) != only.end()) {
                const char* length = std::getenv("TARVO_SOAK_SECONDS");
                const char* server = std::getenv("TARVO_SOAK_SERVER");
                measureSoak(scratch, std::chrono::seconds(length && std::atoi(length) > 0 ? std::atoi(length) : 1800),
                            server ? server : "",
                            std::string(soak) == "soak-app"     ? tarvo::bench::SoakKind::oneApplication
                            : std::string(soak) == "soak-timed" ? tarvo::bench::SoakKind::timed
                                                                : tarvo::bench::SoakKind::bothSources);
            }
        // The Wayland desktop's document portal can leave its mount behind in the scratch
        // folder; the figures are in by then, so a leftover is no failure.
        std::error_code leftover;
        fs::remove_all(scratch, leftover);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "capture bench failed: %s\n", e.what());
        return 1;
    }
}
