/*
 * Prices sound by difference: the recorder runs as a child process without sound and then with it,
 * on the same display and private sound server, while the same tone plays. Usage readings are
 * running totals from /proc, so a figure exists only as a later reading minus an earlier one,
 * which measureOver takes around a sleep. The child is steered by signals and followed through its
 * log, and a run that did not pause or exit cleanly throws instead of yielding figures. The
 * server, its address in the environment and the tone must be in place before a measurement
 * starts.
 */
#include "SoundCostBench.h"

#include "ScreenMotion.h"
#include "pulse/PulseServers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// capture_bench.cpp: user and system time of a running process so far.
double cpuSecondsOf(pid_t pid);

namespace tarvo::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Voluntary context switches of all threads of a process so far: how often it went to sleep
// and was woken, which is what serving small fragments costs a sound server.
long wakeUpsOf(pid_t pid)
{
    long total = 0;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        // Each thread keeps its own count, so they are summed. The match is anchored at the start
        // of the line, which keeps nonvoluntary_ctxt_switches out. A status file that cannot be
        // opened gives no lines and adds nothing.
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                total += std::stol(line.substr(line.find(':') + 1));
    }
    return total;
}

// CPU and wake-ups of the recorder and of every process of the sound server.
struct Usage {
    double recorderCpu = 0;
    double serverCpu = 0;
    long serverWakeUps = 0;

    Usage operator-(const Usage& o) const
    {
        // Later minus earlier: the operands are totals since each process started, so the order
        // matters.
        return Usage{recorderCpu - o.recorderCpu, serverCpu - o.serverCpu, serverWakeUps - o.serverWakeUps};
    }
};

Usage usageOf(pid_t recorder, const std::vector<pid_t>& server)
{
    Usage u;
    // A pid of -1 means there is no recorder to charge; its share then stays 0 in both readings
    // and in their difference.
    if (recorder > 0)
        u.recorderCpu = cpuSecondsOf(recorder);
    for (const pid_t pid : server) {
        u.serverCpu += cpuSecondsOf(pid);
        u.serverWakeUps += wakeUpsOf(pid);
    }
    return u;
}

// What the processes spend over `span` after `before` (which starts the work and lets it settle).
template <class Process>
Usage measureOver(pid_t recorder, const std::vector<pid_t>& server, std::chrono::seconds span, Process&& before)
{
    // Runs ahead of the first reading so that start-up or the switch to pause is not charged to
    // the span.
    before();
    const Usage from = usageOf(recorder, server);
    std::this_thread::sleep_for(span);
    return usageOf(recorder, server) - from;
}

bool logSays(const fs::path& log, const char* text)
{
    // Reads the whole log afresh on each call, since the child is still appending to it. A log
    // that cannot be opened reads as empty, so the answer is false.
    std::ifstream in(log);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()).find(text)
        != std::string::npos;
}

struct Phases {
    Usage recording;
    Usage paused;
};

// One recording of the still screen: `span` while it records, then `span` while paused.
Phases measureRecording(const PrivateDisplay& display, const test::PrivatePulseServer& server, const fs::path& folder,
                        bool sound, std::chrono::seconds span)
{
    fs::remove_all(folder);
    // Beside the folder, not in it: scratch/cost logs to scratch/cost.log, which clearing the
    // folder leaves alone.
    const fs::path log = folder.string() + ".log";
    std::vector<std::string> args{TARVO_CAPTURE_EXE, "record", "--no-countdown", "--quality", "clear", "--fps", "60",
                                  "--folder", folder.string()};
    if (!sound)
        args.push_back("--no-audio");
    // Truncating matters: a failed run leaves its log behind, and an old start message in it would
    // end the wait below at once.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t pid = spawn(args, display.name(), out);
    ::close(out);
    // Polls for at most 150 × 100 ms = 15 s. Running out of time is not reported here; the checks
    // after the recording decide whether it counts.
    for (int i = 0; i < 150 && !logSays(log, "正在录制"); ++i)
        std::this_thread::sleep_for(100ms);
    const std::vector<pid_t> serverIds = server.processIds();
    Phases phases;
    // Past the encoder's start and the copies that push a still screen's last picture out.
    phases.recording = measureOver(pid, serverIds, span, [] { std::this_thread::sleep_for(3s); });
    // The same process ids serve both phases, so their figures cover the same processes.
    phases.paused = measureOver(pid, serverIds, span, [&] {
        ::kill(pid, SIGUSR2);
        std::this_thread::sleep_for(2s);  // what was queued is written
    });
    const bool paused = logSays(log, "已暂停");
    ::kill(pid, SIGINT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Without the pause message, the second span would be recording time passed off as paused
    // time, so the run is rejected even if the exit status is 0.
    if (!paused || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::ifstream in(log);
        throw std::runtime_error(std::string(paused ? "" : "the recording did not pause; ")
                                 + "tarvo-capture record failed:\n"
                                 + std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    }
    fs::remove_all(folder);
    fs::remove(log);
    return phases;
}

// The server's cost of ffmpeg's pulse input recording the output's monitor, without encoding.
Usage measureReference(const test::PrivatePulseServer& server, const fs::path& log, std::chrono::seconds span)
{
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Writes to the null muxer, so no file is produced. Its own CPU is left out by passing -1 as
    // the recorder below.
    const pid_t pid = spawn({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "pulse", "-i", "out.monitor", "-f",
                             "null", "-"},
                            "", out);
    ::close(out);
    const Usage usage = measureOver(-1, server.processIds(), span, [] { std::this_thread::sleep_for(2s); });
    ::kill(pid, SIGINT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    fs::remove(log);
    return usage;
}

void printCase(const char* name, const Usage& without, const Usage& with, double seconds)
{
    const auto percent = [&](double cpu) { return 100 * cpu / seconds; };
    // Both processes count, since sound can move work between them. Over 30 s, 0.60 + 0.30 s
    // without sound is 3.00 % and 0.75 + 0.36 s with it is 3.70 %, so sound adds +0.70 %.
    const double added = percent(with.recorderCpu + with.serverCpu) - percent(without.recorderCpu + without.serverCpu);
    std::printf("    %-13s without sound %.2f + %.2f %% | with sound %.2f + %.2f %% | sound adds %+.2f %% of a core "
                "(recorder %+.2f, server %+.2f; target <= 1.00) | server wake-ups %.0f/s -> %.0f/s\n",
                name, percent(without.recorderCpu), percent(without.serverCpu), percent(with.recorderCpu),
                percent(with.serverCpu), added, percent(with.recorderCpu - without.recorderCpu),
                percent(with.serverCpu - without.serverCpu), static_cast<double>(without.serverWakeUps) / seconds,
                static_cast<double>(with.serverWakeUps) / seconds);
}

}  // namespace

void compareSoundCost(const fs::path& scratch, std::chrono::seconds span)
{
    const auto seconds = static_cast<double>(span.count());
    std::printf("sound-cost: tarvo-capture record of a still 1920x1080 screen, clear@60, a tone playing; CPU of the "
                "recorder + the sound server in %% of a core over %lld s recording and %lld s paused, in the same "
                "recording, without sound then with:\n",
                static_cast<long long>(span.count()), static_cast<long long>(span.count()));
    const PrivateDisplay display(1920, 1080);
    for (const test::SoundServer kind : test::kSoundServers) {
        if (const auto missing = test::privateServerMissing(kind)) {
            std::printf("  %s skipped: %s\n", test::nameOf(kind), missing->c_str());
            continue;
        }
        const test::PrivatePulseServer server({"module-null-sink sink_name=out rate=48000"}, kind);
        // pactl finds the private server through this variable, so it must be set before the call
        // below.
        const test::ScopedEnvironment address("PULSE_SERVER", server.address());
        if (std::system("pactl set-default-sink out") != 0)
            throw std::runtime_error("pactl could not set the default output");
        const fs::path tone = scratch / "tone.wav";
        // Five spans are measured: two in each recording and one for the reference. The extra 60 s
        // covers start-up and settling, so a span of 30 s gives 210 s of tone.
        test::writeToneWav(tone, 440, 5 * seconds + 60);
        const auto player = test::startPlayer(tone, {"--device=out"}, scratch / "player.log");
        const Phases without = measureRecording(display, server, scratch / "cost", false, span);
        const Phases with = measureRecording(display, server, scratch / "cost", true, span);
        const Usage reference = measureReference(server, scratch / "ffmpeg.log", span);
        std::printf("  %s:\n", test::nameOf(kind));
        printCase("still screen", without.recording, with.recording, seconds);
        printCase("paused", without.paused, with.paused, seconds);
        // Compared with the silent recording's server cost, which already includes playing the
        // tone, so the signed figure is what ffmpeg's stream adds.
        std::printf("    reference     ffmpeg -f pulse of the same monitor: server %.2f %% of a core (%+.2f against "
                    "no recorder of sound), wake-ups %.0f/s\n",
                    100 * reference.serverCpu / seconds,
                    100 * (reference.serverCpu - without.recording.serverCpu) / seconds,
                    static_cast<double>(reference.serverWakeUps) / seconds);
        // Puts this server's results out before the next one starts, where an exception could end
        // the run.
        std::fflush(stdout);
    }
}

}  // namespace tarvo::bench
