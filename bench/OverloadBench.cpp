#include "OverloadBench.h"

#include "ScreenMotion.h"
#include "support/MovieFile.h"

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace tarvo::bench {

namespace {

constexpr int kFps = 30;
constexpr int kSeconds = 10;
// The recorder's share of a core: 超清 1080p30 of motion takes more than a core on the
// development machine, so it is starved on any machine within a few times its speed.
constexpr int kQuotaPercent = 50;
// A short period spreads the quota over the second as a busy scheduler does, instead of
// long stretches of running and of being held.
constexpr int kPeriodMicros = 20000;

// The first two cores this process may use, as taskset names them: "a,b".
std::string twoCores()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    std::string cores;
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) {
            if (taken++)
                cores += ',';
            cores += std::to_string(cpu);
        }
    return cores;
}

// A CPU cgroup with the quota; empty when the machine offers none to this process.
fs::path makeQuotaGroup()
{
    const fs::path v1 = fs::path("/sys/fs/cgroup/cpu") / ("tarvo-overload-" + std::to_string(::getpid()));
    std::error_code error;
    if (fs::create_directory(v1, error)) {
        std::ofstream(v1 / "cpu.cfs_period_us") << kPeriodMicros;
        std::ofstream(v1 / "cpu.cfs_quota_us") << kPeriodMicros * kQuotaPercent / 100;
        return v1;
    }
    const fs::path v2 = fs::path("/sys/fs/cgroup") / ("tarvo-overload-" + std::to_string(::getpid()));
    if (fs::exists("/sys/fs/cgroup/cgroup.controllers") && fs::create_directory(v2, error)) {
        std::ofstream(v2 / "cpu.max") << kPeriodMicros * kQuotaPercent / 100 << " " << kPeriodMicros;
        if (fs::exists(v2 / "cpu.max"))
            return v2;
        fs::remove(v2, error);
    }
    return {};
}

std::string fileText(const fs::path& file)
{
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The pictures' times of a movie's video track, in order.
std::vector<double> pictureTimes(const fs::path& file)
{
    const test::ProbedPackets probed = test::probeVideoPackets(file);
    std::vector<double> times;
    for (const auto& packet : probed.packets)
        times.push_back(probed.seconds(packet.pts));
    std::sort(times.begin(), times.end());
    return times;
}

void recordStarved(const PrivateDisplay& display, const std::string& cores, const fs::path& group, int load,
                   const fs::path& scratch)
{
    const pid_t stress = spawn({"taskset", "-c", cores, "stress-ng", "--cpu", std::to_string(load), "--quiet"}, "", -1);
    const fs::path folder = scratch / "overload";
    const fs::path log = scratch / "overload.log";
    fs::remove_all(folder);
    // The shell joins the group, and the recorder it becomes stays there with every thread.
    const std::string record = "echo $$ > '" + (group / "cgroup.procs").string() + "' && exec taskset -c " + cores
        + " '" + TARVO_CAPTURE_EXE + "' record --no-audio --no-countdown --quality clear --fps " + std::to_string(kFps)
        + " --seconds " + std::to_string(kSeconds) + " --folder '" + folder.string() + "'";
    const ChildRun run = runChild({"sh", "-c", record}, display.name(), log.string());
    ::kill(stress, SIGTERM);
    ::waitpid(stress, nullptr, 0);
    const std::string text = fileText(log);
    std::vector<double> times;
    std::string last;
    for (std::istringstream lines(text); std::getline(lines, last);)
        if (!last.empty() && fs::exists(last))
            times = pictureTimes(last);
    fs::remove_all(folder);
    fs::remove(log);
    if (run.status != 0 || times.size() < 2) {
        std::fprintf(stderr, "overload: the starved recording failed (status %d):\n%s\n", run.status, text.c_str());
        return;
    }
    double longest = 0;
    double at = 0;
    for (std::size_t i = 1; i < times.size(); ++i)
        if (times[i] - times[i - 1] > longest) {
            longest = times[i] - times[i - 1];
            at = times[i - 1];
        }
    std::vector<int> perSecond(kSeconds, 0);
    for (double t : times)
        if (t >= 0 && t < kSeconds)
            ++perSecond[static_cast<std::size_t>(t)];
    std::string seconds;
    for (int n : perSecond) {
        seconds += ' ';
        seconds += std::to_string(n);
    }
    const double rate = static_cast<double>(times.size()) / kSeconds;
    // The rate over the gap and a second either side of it: an encoder's slow start is slower
    // than its later pace.
    const double from = std::max(0.0, at - 1);
    const double to = std::min<double>(kSeconds, at + longest + 1);
    const auto around = std::count_if(times.begin(), times.end(), [&](double t) { return t >= from && t <= to; });
    const double rateAround = static_cast<double>(around) / std::max(to - from, 1e-9);
    std::printf("overload clear 1920x1080@%d %d s on cores %s beside stress-ng --cpu %d, quota %d %% of a core: "
                "%zu pictures (%.1f fps), per second%s; longest gap %.2f s from %.2f s = %.1f intervals of the rate "
                "achieved (target <= 3), %.1f of the rate around it (%.1f fps); CPU %.0f %% of a core\n",
                kFps, kSeconds, cores.c_str(), load, kQuotaPercent, times.size(), rate, seconds.c_str(), longest, at,
                longest * rate, longest * rateAround, rateAround, 100 * run.cpuSeconds / std::max(run.wallSeconds, 1e-9));
    std::fflush(stdout);
}

}  // namespace

void measureOverload(const fs::path& scratch)
{
    const fs::path group = makeQuotaGroup();
    if (group.empty()) {
        std::printf("overload: skipped, no CPU cgroup can be made here (needs root and the cpu controller)\n");
        return;
    }
    const std::string cores = twoCores();
    {
        const PrivateDisplay display(1920, 1080);
        // A little faster than the frame rate, so that every grab finds the screen changed.
        const ScreenMotion motion(display, kFps * 5 / 4);
        for (const int load : {3, 8})
            recordStarved(display, cores, group, load, scratch);
    }
    std::error_code ignored;
    fs::remove(group, ignored);
}

}  // namespace tarvo::bench
