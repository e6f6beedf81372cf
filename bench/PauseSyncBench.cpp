/*
 * Measures whether pausing a recording shifts its sound against its picture. comparePauseSync()
 * starts one source of flashes and beeps, and record() runs the command-line recorder against it
 * twice, first straight through and then with pauses. offsetsIn() reads each saved file back and
 * averages beep minus flash near both ends. What gets compared is the change from start to end, so
 * a constant lag in the source or the recorder cancels out.
 */
#include "PauseSyncBench.h"

#include "ScreenMotion.h"
#include "platform/AssetReader.h"
#include "platform/ffmpeg/FFmpegServices.h"
#include "pulse/PulseServers.h"
#include "support/FlashBeepSource.h"
#include "support/MovieAnalysis.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarvo::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kFps = 30;
constexpr int kPauses = 50;
constexpr auto kEdge = 5s;          // recorded before the first pause and after the last resume
constexpr auto kPaused = 250ms;     // each pause
constexpr auto kBetween = 450ms;    // recorded between two pauses
// Less than kEdge, so neither window reaches a pause: 5 s are recorded before the first one, and
// 0.45 + 5 s after the last resume.
constexpr double kMeasured = 4.5;   // seconds at each end of the file whose flashes count

struct Offsets {
    double startMs = 0;  // beep minus flash, on average, over the file's first seconds
    double endMs = 0;    // and over its last
    int startFlashes = 0;
    int endFlashes = 0;
    double seconds = 0;
    double movedMs() const { return endMs - startMs; }
};

Offsets offsetsIn(const fs::path& file)
{
    Offsets o;
    o.seconds = ffmpeg::openAsset(file)->duration().seconds();
    const auto flashes = test::flashOnsets(file, kFps);
    const auto beeps = test::soundOnsets(test::readSound(file),
                                         static_cast<float>(test::FlashBeepSource::kBeepAmplitude * 0.4), 0.3);
    for (const double flash : flashes) {
        // Sizes are compared but the sign is kept: a flash at 2.00 s with beeps at 1.52 s and 2.03
        // s ends at +0.03, a beep 30 ms late. With no beeps at all it stays infinite, and the
        // check below drops the flash.
        double nearest = INFINITY;
        for (const double beep : beeps)
            if (std::abs(beep - flash) < std::abs(nearest))
                nearest = beep - flash;
        if (std::abs(nearest) > 0.25)
            continue;  // a flash whose beep fell in a pause
        if (flash < kMeasured) {
            o.startMs += 1000 * nearest;
            ++o.startFlashes;
        } else if (flash > o.seconds - kMeasured) {
            o.endMs += 1000 * nearest;
            ++o.endFlashes;
        }
    }
    // Up to here startMs and endMs are sums; an end without flashes would make the averages below
    // divide by zero.
    if (o.startFlashes == 0 || o.endFlashes == 0)
        throw std::runtime_error("no flash with its beep at an end of " + file.string());
    o.startMs /= o.startFlashes;
    o.endMs /= o.endFlashes;
    return o;
}

bool logSays(const fs::path& log, const std::string& text)
{
    std::ifstream in(log);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()).find(text)
        != std::string::npos;
}

// One recording through the command line, paused `pauses` times; the saved file.
fs::path record(const PrivateDisplay& display, const fs::path& folder, int pauses)
{
    fs::remove_all(folder);
    const fs::path log = folder.string() + ".log";
    // Truncated, because the line awaited below could otherwise be found in the log of an earlier
    // run.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t pid = spawn({TARVO_CAPTURE_EXE, "record", "--no-countdown", "--no-cursor", "--quality", "compatible",
                             "--fps", std::to_string(kFps), "--folder", folder.string()},
                            display.name(), out);
    ::close(out);
    // Looks every 100 ms for at most 15 s. SIGUSR2 ends a process that has no handler for it, so
    // the signals must not come before the recorder is up.
    for (int i = 0; i < 150 && !logSays(log, "正在录制"); ++i)
        std::this_thread::sleep_for(100ms);
    std::this_thread::sleep_for(kEdge);
    // The same signal pauses and resumes, so it has to be sent in pairs; an odd one would leave
    // the rest of the recording paused.
    for (int i = 0; i < pauses; ++i) {
        ::kill(pid, SIGUSR2);
        std::this_thread::sleep_for(kPaused);
        ::kill(pid, SIGUSR2);
        std::this_thread::sleep_for(kBetween);
    }
    // Stands in for the recorded stretches between pauses, 50 × 0.45 = 22.5 s, so both files hold
    // about 32.5 s although the paused run takes 12.5 s longer to make.
    if (pauses == 0)
        std::this_thread::sleep_for(kBetween * kPauses);
    std::this_thread::sleep_for(kEdge);
    ::kill(pid, SIGINT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Death by a signal counts as failure too, not just a non-zero exit code.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::ifstream in(log);
        throw std::runtime_error("tarvo-capture record failed:\n" +
                                 std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    }
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().extension() == ".mp4")
            return entry.path();
    throw std::runtime_error("no file saved in " + folder.string());
}

void print(const char* name, const Offsets& o)
{
    std::printf("  %-10s %.1f s: sound minus picture %+.1f ms at the start (%d flashes), %+.1f ms at the end (%d), "
                "moved %+.1f ms\n",
                name, o.seconds, o.startMs, o.startFlashes, o.endMs, o.endFlashes, o.movedMs());
}

}  // namespace

void comparePauseSync(const fs::path& scratch)
{
    const PrivateDisplay display(1280, 720);
    test::PrivatePulseServer sound({"module-null-sink sink_name=out rate=48000"});
    test::ScopedEnvironment displayVariable("DISPLAY", display.name());
    test::ScopedEnvironment soundVariable("PULSE_SERVER", sound.address());
    test::FlashBeepSource source(510ms);
    std::this_thread::sleep_for(1500ms);  // the first flash and beep are out

    const Offsets unpaused = offsetsIn(record(display, scratch / "unpaused", 0));
    const Offsets paused = offsetsIn(record(display, scratch / "paused", kPauses));
    source.stop();
    fs::remove_all(scratch / "unpaused");
    fs::remove_all(scratch / "paused");
    std::printf("pause-sync 1280x720 compatible@30, flashes with beeps:\n");
    print("unpaused", unpaused);
    print("50 pauses", paused);
    // If the offset moved +4 ms with pauses and +1 ms without, the difference of +3 ms is what the
    // pauses added.
    std::printf("  the offset moved %+.1f ms over 50 pauses against %+.1f ms without | difference %+.1f ms\n",
                paused.movedMs(), unpaused.movedMs(), paused.movedMs() - unpaused.movedMs());
    std::fflush(stdout);
}

}  // namespace tarvo::bench
