/*
 * Runs tarvo-capture as a child process on a private X server and private sound servers, feeds it
 * tones or flashes with beeps, and prints what came of it. Each bench picks its servers with
 * availableServers, puts a SoundBed under each one and builds the command line with
 * recordArguments. The bed must stand before any player or recorder starts, because PULSE_SERVER
 * in the environment is how they find the server. The cost benches go through recordingCpu, which
 * throws the movie away; the sync and soak benches find theirs with savedMovie and measure its
 * tracks. A failed recording throws, except in the soak, which prints the log and goes on to the
 * next server.
 */
#include "SoundBench.h"

#include "ScreenMotion.h"
#include "pulse/PulseServers.h"
#include "support/FlashBeepSource.h"
#include "support/FlashBeepSync.h"
#include "support/MovieAnalysis.h"
#include "support/MovieFile.h"

#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarvo::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A private sound server with the system output "out" and an input "mic" that records what
// the second sink "voice" plays; the environment names it while this lives.
struct SoundBed {
    // The modules load in this order for a reason: the remapped source "mic" has voice.monitor as
    // its master, so the sink "voice" comes before it. Whatever is played into "voice" is then
    // what a recording of "mic" hears, while "out" stays separate and carries the system sound
    // alone.
    explicit SoundBed(test::SoundServer kind)
        : server({"module-null-sink sink_name=out rate=48000", "module-null-sink sink_name=voice rate=48000",
                  "module-remap-source source_name=mic master=voice.monitor "
                  "source_properties=device.description=TestMic"},
                 kind),
          address("PULSE_SERVER", server.address())
    {
        // Runs in the constructor's body, after PULSE_SERVER is set, so that pactl talks to the
        // private server and not to the user's. recordArguments names no output device, which is
        // why "out" has to be the default. When this throws, the members already built are
        // destroyed and the server does not outlive the failure.
        if (std::system("pactl set-default-sink out && pactl set-default-source mic") != 0)
            throw std::runtime_error("pactl could not set the defaults");
    }
    // Declared before `address`, whose initialiser asks it for the address. Destruction runs the
    // other way round, so the variable goes first and never outlasts the server it names.
    test::PrivatePulseServer server;
    test::ScopedEnvironment address;
};

// The sound servers a bench can start here, with the reason for those it cannot; only the one
// named by `only` when it is not empty.
std::vector<test::SoundServer> availableServers(const std::string& only = {})
{
    // A name that matches no known kind gives an empty list without a message; the callers' loops
    // then do nothing and only their heading is printed.
    std::vector<test::SoundServer> servers;
    for (const test::SoundServer kind : test::kSoundServers) {
        if (!only.empty() && only != test::nameOf(kind))
            continue;
        // A value here is the reason why the server cannot be started; an empty result means that
        // it can.
        if (const auto missing = test::privateServerMissing(kind))
            std::printf("  %s skipped: %s\n", test::nameOf(kind), missing->c_str());
        else
            servers.push_back(kind);
    }
    return servers;
}

// Each option is directly followed by its value. measureSoak relies on that when it cuts
// "--seconds" and the element after it out of the list.
std::vector<std::string> recordArguments(const fs::path& folder, const char* quality, int fps, int seconds, bool mic)
{
    std::vector<std::string> args{TARVO_CAPTURE_EXE, "record", "--no-countdown", "--no-cursor", "--quality", quality,
                                  "--fps", std::to_string(fps), "--seconds", std::to_string(seconds),
                                  "--folder", folder.string()};
    // The first string is the option, the second the name of the source that SoundBed creates.
    if (mic) {
        args.push_back("--mic");
        args.push_back("mic");
    }
    return args;
}

// The one movie a recording left in `folder`.
fs::path savedMovie(const fs::path& folder)
{
    // Directory order is unspecified and the first match wins, so the folder must hold a single
    // recording. The callers empty it before they record.
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.is_regular_file() && entry.path().extension() != ".log")
            return entry.path();
    throw std::runtime_error("no file saved in " + folder.string());
}

// CPU seconds of one recording, its file removed.
double recordingCpu(const PrivateDisplay& display, const fs::path& folder, int seconds, bool mic,
                    const std::vector<std::string>& extra = {})
{
    // Clears what a failed earlier run may have left, since a throw below skips the removal at the
    // end.
    fs::remove_all(folder);
    // The log lies beside the folder, as "cost.log" next to "cost", so removing the folder does
    // not take it along.
    const fs::path log = folder.string() + ".log";
    std::vector<std::string> arguments = recordArguments(folder, "compatible", 30, seconds, mic);
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    const ChildRun run = runChild(arguments, display.name(), log.string());
    // Also true for a recorder killed by a signal, whose status is -1. The log's text goes into
    // the exception because it holds the recorder's own account of the failure.
    if (run.status != 0) {
        std::ifstream in(log);
        throw std::runtime_error("tarvo-capture record failed:\n" +
                                 std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    }
    fs::remove_all(folder);
    fs::remove(log);
    return run.cpuSeconds;
}

}  // namespace

// Each server gets four recordings, two of each sort, while both tones play throughout, so the
// machine's load from the players is the same with and without the microphone. The CPU counted is
// the recorder's own process time. A mean of 1.5 s over a 15 s recording is printed as 10 % of a
// core.
void compareMicrophoneCost(const fs::path& scratch)
{
    constexpr int kSeconds = 15;
    constexpr double kSystemHz = 440, kVoiceHz = 1000;
    std::printf("microphone: CPU of tarvo-capture record, still 1280x720 compatible@30, %d s each, tones on both "
                "sources, in the order alone, with, with, alone:\n",
                kSeconds);
    const PrivateDisplay display(1280, 720);
    for (const test::SoundServer kind : availableServers()) {
        const SoundBed bed(kind);
        const fs::path system = scratch / "system.wav", voice = scratch / "voice.wav";
        // One player lasts through all four recordings: 4 × 15 s of recording and 30 s for
        // starting and finishing them, 90 s in all.
        test::writeToneWav(system, kSystemHz, 4 * kSeconds + 30);
        test::writeToneWav(voice, kVoiceHz, 4 * kSeconds + 30);
        const auto systemPlayer = test::startPlayer(system, {"--device=out"}, scratch / "system-player.log");
        const auto voicePlayer = test::startPlayer(voice, {"--device=voice"}, scratch / "voice-player.log");
        // Alternated, so that a change of the machine's load weighs on both alike.
        double alone = 0, with = 0;
        // The order also cancels a steady drift: if each run costs d more than the one before,
        // "alone" gains 0 + 3d and "with" gains d + 2d, the same amount.
        for (const bool mic : {false, true, true, false})
            (mic ? with : alone) += recordingCpu(display, scratch / "cost", kSeconds, mic);
        // Each sum holds two recordings, so half of it is the mean of one.
        alone /= 2;
        with /= 2;
        std::printf("  %-10s system sound alone %.2f s CPU = %.2f %% of a core | with the microphone %.2f s = %.2f %% "
                    "| ratio %.3f, %+.2f %% of a core\n",
                    test::nameOf(kind), alone, 100 * alone / kSeconds, with, 100 * with / kSeconds, with / alone,
                    100 * (with - alone) / kSeconds);
        std::fflush(stdout);
    }
}

namespace {

constexpr double kMeasuredSeconds = 10;  // at each end of the file

// The offsets of one track in milliseconds, sound minus picture: averages near both ends of the
// file, so that a drift shows as their difference.
struct TrackSync {
    double startMs = NAN, endMs = NAN;  // NAN where no flash there had its beep
    int startFlashes = 0, endFlashes = 0;
    // Compared by magnitude but stored with its sign, so the report tells whether the sound was
    // late or early.
    double worstMs = 0;  // the largest offset of any flash, either sign
    int unheard = 0;     // flashes without their beep on the track
};

// Sorts each flash into the start, the end or neither, and averages the two ends. A flash in the
// middle counts only towards worstMs and unheard. With a duration of 60 s, a flash at 55 s belongs
// to the end and one at 30 s to neither.
TrackSync syncOf(const std::vector<test::BeepOffset>& offsets, double duration)
{
    TrackSync s;
    double startSum = 0, endSum = 0;
    for (const test::BeepOffset& o : offsets) {
        // Errors are in seconds. One beyond a quarter of a second is taken as a flash without its
        // beep and kept out of the averages and the worst value, which a single such flash would
        // otherwise dominate.
        if (std::abs(o.error) > 0.25) {
            ++s.unheard;
            continue;
        }
        // worstMs is in milliseconds and the error in seconds, hence the division. After a worst
        // of 8, an error of -0.012 gives 0.012 > 0.008 and worstMs becomes -12.
        if (std::abs(o.error) > std::abs(s.worstMs) / 1000)
            s.worstMs = 1000 * o.error;
        // The start is tested first, so in a file shorter than 20 s, where the two ranges overlap,
        // a flash is counted once, at the start.
        if (o.flash < kMeasuredSeconds) {
            startSum += 1000 * o.error;
            ++s.startFlashes;
        } else if (o.flash > duration - kMeasuredSeconds) {
            endSum += 1000 * o.error;
            ++s.endFlashes;
        }
    }
    if (s.startFlashes > 0)
        s.startMs = startSum / s.startFlashes;
    if (s.endFlashes > 0)
        s.endMs = endSum / s.endFlashes;
    return s;
}

}  // namespace

// All three players run during every recording, including those of the system sound, so only the
// recorder's choice of what to record differs between the figures. Two rounds of the three
// variants spread a change of load over all of them.
void compareApplicationSoundCost(const fs::path& scratch)
{
    constexpr int kSeconds = 15;
    const char* const kApplications[] = {"One", "Two", "Three"};
    std::printf("application sound: CPU of tarvo-capture record, still 1280x720 compatible@30, %d s each, three "
                "applications playing tones, system sound against one and three applications chosen, alternated:\n",
                kSeconds);
    const PrivateDisplay display(1280, 720);
    for (const test::SoundServer kind : availableServers()) {
        const SoundBed bed(kind);
        std::vector<std::unique_ptr<test::ChildProcess>> players;
        double hertz = 440;
        for (const char* name : kApplications) {
            const fs::path tone = scratch / (std::string(name) + ".wav");
            // Six recordings of 15 s and 40 s to spare, 130 s per tone. The tones are 440, 700 and
            // 960 Hz.
            test::writeToneWav(tone, hertz, 6 * kSeconds + 40);
            players.push_back(test::startPlayer(tone, {"--device=out", "--property=application.name=" + std::string(name)},
                                                scratch / "application-player.log"));
            // The player keeps the data reachable through its open descriptor, so it must have
            // opened the file by the time startPlayer returns.
            fs::remove(tone);
            hertz += 260;
        }
        // The names have to match the application.name property given to the players above.
        const std::vector<std::string> one{"--app", "One"};
        const std::vector<std::string> three{"--app", "One", "--app", "Two", "--app", "Three"};
        double system = 0, withOne = 0, withThree = 0;
        for (int round = 0; round < 2; ++round) {
            system += recordingCpu(display, scratch / "cost", kSeconds, false);
            withOne += recordingCpu(display, scratch / "cost", kSeconds, false, one);
            withThree += recordingCpu(display, scratch / "cost", kSeconds, false, three);
        }
        // The sums cover two rounds. Seconds are halved to give the mean of one recording, but the
        // ratios are not, since both of their sides hold two.
        std::printf("  %-10s system sound %.2f s CPU = %.2f %% of a core | one application %.2f s (ratio %.3f) | three "
                    "applications %.2f s (ratio %.3f)\n",
                    test::nameOf(kind), system / 2, 100 * system / 2 / kSeconds, withOne / 2, withOne / system,
                    withThree / 2, withThree / system);
        std::fflush(stdout);
    }
}

// Flashes are found again in the picture and beeps in each sound track of the saved file, and both
// are matched with the events the source noted while it ran. Recording blocks until the recorder
// exits, so the source has to be running before it and is stopped only afterwards.
void measureSoundSync(const fs::path& scratch, std::chrono::seconds length)
{
    constexpr int kFps = 30;
    std::printf("sound-sync: editing master 640x480@%d with system sound and microphone for %lld s, flashes with "
                "beeps taking turns between the two sources; sound minus picture over the first and the last %.0f s:\n",
                kFps, static_cast<long long>(length.count()), kMeasuredSeconds);
    const PrivateDisplay display(640, 480);
    test::ScopedEnvironment displayVariable("DISPLAY", display.name());
    for (const test::SoundServer kind : availableServers()) {
        const SoundBed bed(kind);
        // The order of the two sinks matters: Track::output below refers to them by index, 0 for
        // "out" and 1 for "voice".
        test::FlashBeepSource source(1010ms, {{"out"}, {"voice"}});
        const fs::path folder = scratch / "sync";
        fs::remove_all(folder);
        const fs::path log = scratch / "sync.log";
        const ChildRun run = runChild(recordArguments(folder, "editing", kFps, static_cast<int>(length.count()), true),
                                      display.name(), log.string());
        source.stop();
        if (run.status != 0) {
            std::ifstream in(log);
            throw std::runtime_error("tarvo-capture record failed:\n" +
                                     std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
        }
        const fs::path file = savedMovie(folder);
        const auto events = source.events();
        const std::vector<double> flashes = test::flashOnsets(file, kFps);
        if (flashes.empty())
            throw std::runtime_error("no flash in " + file.string());
        const double origin = test::fileOrigin(flashes, events);
        // Not the file's true length but one second past the last flash found. With the last flash
        // at 59.2 s it is 60.2 s, and syncOf takes the flashes after 50.2 s as the end.
        const double duration = flashes.back() + 1;
        struct Track {
            std::size_t index;
            const char* name;
            // Which sink's beeps the track is expected to carry; without a value, those of both,
            // as on the mix.
            std::optional<std::size_t> output;
        };
        // CPU time over wall time, which can pass 100 % when several threads work at once.
        std::printf("  %s (CPU %.0f %% of a core):\n", test::nameOf(kind), 100 * run.cpuSeconds / run.wallSeconds);
        for (const Track& track : {Track{0, "mix", std::nullopt}, Track{1, "电脑声音", 0}, Track{2, "麦克风", 1}}) {
            const auto beeps = test::soundOnsets(test::readSound(file, track.index),
                                                 static_cast<float>(test::FlashBeepSource::kBeepAmplitude * 0.4), 0.3);
            // A silent track is a result to report, not an error: the remaining tracks are still
            // measured.
            if (beeps.empty()) {
                std::printf("    %s: no beep at all\n", track.name);
                continue;
            }
            const auto offsets = test::beepOffsets(flashes, beeps, events, origin, track.output);
            const TrackSync s = syncOf(offsets, duration);
            // If either end had no beep its average is NAN, and the "moved" figure is then NAN as
            // well.
            std::printf("    %-12s %+6.1f ms at the start (%d flashes), %+6.1f ms at the end (%d), moved %+5.1f ms, "
                        "worst %+6.1f ms; %d of %zu flashes without their beep\n",
                        track.name, s.startMs, s.startFlashes, s.endMs, s.endFlashes, s.endMs - s.startMs, s.worstMs,
                        s.unheard, offsets.size());
        }
        std::fflush(stdout);
        fs::remove_all(folder);
        fs::remove(log);
    }
}

namespace {

// A file that cannot be opened gives an empty string, so the soak can poll the log without
// checking for it first.
std::string contentsOf(const fs::path& file)
{
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// What a running process holds: resident memory and open file descriptors, from /proc.
struct Holdings {
    double residentMiB = 0;
    int descriptors = 0;
};

// A process that is already gone leaves both figures at 0 instead of raising an error, since a
// status file that cannot be read yields no lines and the directory iterator reports through
// `error`.
Holdings holdingsOf(pid_t pid)
{
    Holdings h;
    const fs::path proc = "/proc/" + std::to_string(pid);
    std::ifstream status(proc / "status");
    // The number follows the six characters of "VmRSS:"; atof skips the blanks and stops at the
    // unit. The kernel gives kB, so 204800 becomes 200 MiB.
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            h.residentMiB = std::atof(line.c_str() + 6) / 1024;
    std::error_code error;
    for (auto entry = fs::directory_iterator(proc / "fd", error); !error && entry != fs::directory_iterator();
         entry.increment(error))
        ++h.descriptors;
    return h;
}

// Seconds of `seconds` from `from` on a track in which a tone is heard: its level over that
// second (toneLevel, so a turned phase does not hide it) at least a fifth of the half-scale
// tone fed.
int secondsWithTone(const test::Sound& sound, double from, int seconds, double hertz)
{
    int heard = 0;
    const auto rate = static_cast<std::size_t>(sound.rate);
    for (int s = 0; s < seconds; ++s) {
        // Position within the decoded samples, which begin at startSeconds and not at zero.
        // Seconds before the first sample are skipped, and the loop ends at the first one that is
        // not complete. With startSeconds 0.02 and `from` 10.02, s = 3 gives 13 s, sample 624000
        // at 48 kHz.
        const double at = from + s - sound.startSeconds;
        if (at < 0)
            continue;
        const auto first = static_cast<std::size_t>(at * sound.rate);
        if (first + rate > sound.left.size())
            break;
        // A fifth of the half-scale tone, 0.5 / 5, is the 0.1 compared here. Only the left channel
        // is judged.
        heard += test::toneLevel(std::span<const float>(sound.left).subspan(first, rate), hertz, sound.rate) >= 0.1 ? 1 : 0;
    }
    return heard;
}

}  // namespace

// Starts the recorder without waiting for it, so that it can be paused by signal and looked at in
// /proc while it runs, then reaps it and checks the file. All moments during the take are counted
// from `recording`, the time its log first said that it had begun.
void measureSoak(const fs::path& scratch, std::chrono::seconds length, const std::string& servers, SoakKind soakKind)
{
    const bool oneApplication = soakKind == SoakKind::oneApplication;
    const bool timed = soakKind == SoakKind::timed;
    // A scheduled take: launched this long before its start.
    constexpr auto kScheduledAhead = 30s;
    // The editing master keeps each source on a track of its own beside the mix.
    constexpr int kWidth = 320, kHeight = 240, kFps = 30;  // ProRes of text in motion: 1 GB in 30 min
    constexpr double kSystemHz = 440, kVoiceHz = 1000, kOtherHz = 700;
    // With one application chosen or timed: a pause of this length every interval; with one
    // application, its player restarted halfway (a new stream to follow).
    constexpr auto kPauseEvery = 300s, kPauseLength = 5s;
    const auto seconds = static_cast<int>(length.count());
    std::printf("soak: editing master %dx%d@%d of a scrolling screen with system sound (%.0f Hz) and the microphone (%.0f Hz) "
                "for %d s%s:\n",
                kWidth, kHeight, kFps, kSystemHz, kVoiceHz, seconds,
                oneApplication ? ", only application Game's sound (440 Hz) recorded beside Chat's (700 Hz), paused 5 s every "
                                 "5 min, Game's player restarted halfway"
                : timed ? ", scheduled by --at 30 s ahead and ended by --until, paused 5 s every 5 min"
                        : "");
    std::fflush(stdout);
    for (const test::SoundServer kind : availableServers(servers)) {
        const SoundBed bed(kind);
        const PrivateDisplay display(kWidth, kHeight);
        // Integer arithmetic: 30 × 5 / 4 is 37 pictures a second against the 30 that are recorded.
        const ScreenMotion motion(display, kFps * 5 / 4);  // every grab finds a new picture
        const fs::path system = scratch / "soak-system.wav", voice = scratch / "soak-voice.wav";
        test::writeToneWav(system, kSystemHz, seconds + 60);
        test::writeToneWav(voice, kVoiceHz, seconds + 60);
        const std::vector<std::string> systemOptions =
            oneApplication ? std::vector<std::string>{"--device=out", "--property=application.name=Game"}
                           : std::vector<std::string>{"--device=out"};
        auto systemPlayer = test::startPlayer(system, systemOptions, scratch / "soak-system-player.log");
        const auto voicePlayer = test::startPlayer(voice, {"--device=voice"}, scratch / "soak-voice-player.log");
        std::unique_ptr<test::ChildProcess> otherPlayer;
        const fs::path other = scratch / "soak-other.wav";
        // With one application, the system tone's file has to stay on disk, because the restart
        // halfway opens it again; it is removed after the pauses.
        if (oneApplication) {
            test::writeToneWav(other, kOtherHz, seconds + 60);
            otherPlayer = test::startPlayer(other, {"--device=out", "--property=application.name=Chat"},
                                            scratch / "soak-other-player.log");
            fs::remove(other);
        } else {
            fs::remove(system);  // the players hold them open; their space goes with the players
        }
        fs::remove(voice);

        const fs::path folder = scratch / "soak";
        const fs::path log = scratch / "soak.log";
        fs::remove_all(folder);
        // Truncation matters: words left in the log by an earlier take would end the wait for the
        // recording's start at once.
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // Taken before the launch, so the wall time printed later includes the start-up and, for a
        // timed take, the 30 s before it begins.
        const auto began = std::chrono::steady_clock::now();
        std::vector<std::string> arguments = recordArguments(folder, "editing", kFps, seconds, true);
        // The player calls itself "Game", so this choice has to match without regard to case.
        if (oneApplication)
            arguments.insert(arguments.end(), {"--app", "game"});
        if (timed) {
            // The wall clock's times, to the second, in the form the user types.
            const auto stamp = [](std::chrono::system_clock::time_point at) {
                const std::time_t t = std::chrono::system_clock::to_time_t(at);
                std::tm local{};
                localtime_r(&t, &local);
                char text[32];
                // Fractions of a second are dropped from both stamps alike: a start at 12:00:30.7
                // is written as 12:00:30, and the distance between start and end remains the full
                // length.
                std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
                return std::string(text);
            };
            const auto startAt = std::chrono::system_clock::now() + kScheduledAhead;
            // An iterator that hides the outer `seconds` within this block. The option goes
            // together with its value, because --until ends this take.
            const auto seconds = std::find(arguments.begin(), arguments.end(), "--seconds");
            arguments.erase(seconds, seconds + 2);
            arguments.insert(arguments.end(), {"--at", stamp(startAt), "--until", stamp(startAt + length)});
        }
        const pid_t pid = spawn(arguments, display.name(), out);
        ::close(out);
        // Polls ten times a second for the recorder's words for "recording", for at most 30 s, or
        // 60 s when timed, since 30 s of those pass before the scheduled start. Running out of
        // tries is not an error here; the exit status tells later.
        for (int i = 0; i < (timed ? 600 : 300) && contentsOf(log).find("正在录制") == std::string::npos; ++i)
            std::this_thread::sleep_for(100ms);
        const auto recording = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(5s);  // past the encoders' start
        const Holdings atStart = holdingsOf(pid);
        std::chrono::seconds paused{0};
        std::chrono::seconds missing{0};  // paused time that a --until take leaves out of the file
        if (timed) {
            // --until is a time of day: the pauses do not move the end, the file loses them.
            for (auto next = recording + kPauseEvery; next + kPauseLength < recording + length - 10s; next += kPauseEvery) {
                // The same signal pauses and resumes, so it must be sent in pairs. Pauses start at
                // fixed multiples of 5 minutes, and the loop condition keeps them clear of the
                // last 10 s, where the holdings are read. A take of 1800 s pauses at 300, 600,
                // 900, 1200 and 1500 s, which makes 25 s missing.
                std::this_thread::sleep_until(next);
                ::kill(pid, SIGUSR2);
                std::this_thread::sleep_for(kPauseLength);
                ::kill(pid, SIGUSR2);
                missing += kPauseLength;
            }
        }
        if (oneApplication) {
            bool restarted = false;
            // --seconds counts the recorded time: each pause moves the end that much later.
            for (auto next = recording + kPauseEvery; next + kPauseLength < recording + length + paused - 10s;
                 next += kPauseEvery) {
                // As `paused` grows, so does the limit, and a pause can fit that the nominal
                // length would exclude. For 1800 s the one at 1800 s still passes, since 1805 <
                // 1800 + 25 - 10, which makes six. Takes of 315 s or less have no pause and
                // therefore no restart.
                std::this_thread::sleep_until(next);
                if (!restarted && next - recording >= length / 2) {
                    // Ends the old player before the new one starts. Assigning alone would start
                    // the new one first, and two Game streams would play for a moment.
                    systemPlayer.reset();
                    systemPlayer = test::startPlayer(system, systemOptions, scratch / "soak-system-player.log");
                    restarted = true;
                }
                ::kill(pid, SIGUSR2);
                std::this_thread::sleep_for(kPauseLength);
                ::kill(pid, SIGUSR2);
                paused += kPauseLength;
            }
            fs::remove(system);
        }
        // `paused` is zero for a timed take, whose end does not move, so this is 5 s before the
        // end for each kind. The recorder must still be running for its /proc entries to be read.
        std::this_thread::sleep_until(recording + length + paused - 5s);
        const Holdings atEnd = holdingsOf(pid);
        int status = 0;
        ::waitpid(pid, &status, 0);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        // The string built for a signal's name is a temporary that lives until the end of this
        // whole call, so its c_str() stays valid while printf reads it.
        std::printf("  %s: recorder %s after %.0f s; resident %.1f MiB and %d descriptors 5 s in, %.1f MiB and %d "
                    "descriptors 5 s before the end\n",
                    test::nameOf(kind),
                    WIFEXITED(status) ? (WEXITSTATUS(status) == 0 ? "ended normally" : "FAILED")
                                      : (std::string("DIED of ") + strsignal(WTERMSIG(status))).c_str(),
                    wall, atStart.residentMiB, atStart.descriptors, atEnd.residentMiB, atEnd.descriptors);
        std::fflush(stdout);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::printf("%s\n", contentsOf(log).c_str());
            continue;
        }

        const std::string said = contentsOf(log);
        // Prints the full line around the first mention of dropped frames. On the log's first line
        // rfind gives npos, and npos + 1 wraps to 0, the start of the text; the length comes out
        // right by the same wrapping.
        if (const auto dropped = said.find("帧丢弃"); dropped != std::string::npos)
            std::printf("    the recorder said: %s\n",
                        said.substr(said.rfind('\n', dropped) + 1, said.find('\n', dropped) - said.rfind('\n', dropped) - 1)
                            .c_str());
        const fs::path file = savedMovie(folder);
        const test::ProbedPackets picture = test::probeVideoPackets(file);
        const std::size_t tracks = test::soundTrackNames(file).size();
        // Paused time is subtracted only for a timed take: 1800 s with 25 s missing should hold 30
        // × 1775 = 53250 pictures. With one application the pauses moved the end instead, and
        // 54000 are expected.
        std::printf("    pictures: %zu in %.2f s, expected %d at %d fps over %d s (%.2f %%)\n", picture.packets.size(),
                    picture.trackSeconds, kFps * (seconds - static_cast<int>(missing.count())), kFps,
                    seconds - static_cast<int>(missing.count()),
                    100.0 * static_cast<double>(picture.packets.size()) / (kFps * (seconds - static_cast<int>(missing.count()))));
        struct Track {
            int index;
            const char* name;
            std::vector<double> tones;
        };
        // Every tone is looked for on every track, including those it was not fed to, so that
        // sound leaking between the sources shows. Chat's 700 Hz is in no track's list: seconds
        // counted for it mean that an application not chosen was recorded.
        std::vector<double> measured{kSystemHz, kVoiceHz};
        if (oneApplication)
            measured.push_back(kOtherHz);
        for (const Track& track : {Track{0, "mix", {kSystemHz, kVoiceHz}}, Track{1, "电脑声音", {kSystemHz}},
                                   Track{2, "麦克风", {kVoiceHz}}}) {
            if (static_cast<std::size_t>(track.index) >= tracks)
                break;
            const double trackSeconds = test::probeSoundPackets(file, track.index).trackSeconds;
            const test::Sound sound = test::readSound(file, static_cast<std::size_t>(track.index));
            const double soundSeconds = static_cast<double>(sound.left.size()) / sound.rate;
            std::printf("    %-12s %.3f s (%+.3f s against the picture), from %.3f s; seconds with", track.name,
                        trackSeconds, trackSeconds - picture.trackSeconds, sound.startSeconds);
            // At most a third of the take, so that the three windows do not overlap: 60 s each
            // from 180 s upwards, 30 s each for a take of 90 s.
            const int minute = std::min(60, seconds / 3);
            // Centres the middle window: for 1800 s of sound it starts at (1800 - 60) / 2 = 870 s
            // and ends at 930 s.
            const double middle = (soundSeconds - minute) / 2;
            for (const double hertz : measured) {
                const bool fed = std::find(track.tones.begin(), track.tones.end(), hertz) != track.tones.end();
                std::printf(" %.0f Hz%s %d/%d/%d of %d", hertz, fed ? "" : " (not fed)",
                            secondsWithTone(sound, sound.startSeconds, minute, hertz),
                            secondsWithTone(sound, sound.startSeconds + middle, minute, hertz),
                            secondsWithTone(sound, sound.startSeconds + soundSeconds - minute, minute, hertz), minute);
                std::printf(hertz != measured.back() ? ";" : "");
            }
            std::printf(" (first/middle/last)\n");
            std::fflush(stdout);
        }
        fs::remove_all(folder);
        fs::remove(log);
    }
}

}  // namespace tarvo::bench
