// What a long-running application keeps after its recordings: the resident memory of this
// process once each of a series of short 1080p60 recordings with sound is saved and its writer
// gone, as the window app is between recordings. The reference is the resident memory after
// the first recording, measured in the same process; the growth after the last one is what a
// tray application that stays open all day would carry.

#include "RecordingFeed.h"
#include "ScreenContent.h"
#include "encoding/MovieWriter.h"
#include "platform/Error.h"
#include "support/ProductBackends.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>

using namespace tarvo;
using tarvo::bench::ScreenContent;

namespace {

constexpr int kFps = 60;
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kSecondsPerRecording = 2;

double residentMiB()
{
    std::ifstream statm("/proc/self/statm");
    long long size = 0;
    long long resident = 0;
    statm >> size >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// One recording, fed as fast as the writer takes pictures, finished and destroyed. The peak
// resident memory while it was written.
bool record(Quality quality, const ScreenContent& content, const std::filesystem::path& file, double& peak)
{
    std::filesystem::remove(file);
    MovieWriter writer(file, kWidth, kHeight, kFps, quality, true, test::productMovieBackend());
    const int frames = kSecondsPerRecording * kFps;
    bench::feedRecording(writer, content, kWidth, kHeight, kFps, frames, [&](int n) {
        if (n % kFps == 0)
            peak = std::max(peak, residentMiB());
    });
    std::promise<MovieWriter::FinishResult> done;
    writer.finish(MediaTime::make(frames, kFps), [&](MovieWriter::FinishResult r) { done.set_value(std::move(r)); });
    const auto outcome = done.get_future().get();
    peak = std::max(peak, residentMiB());
    if (const auto* error = std::get_if<std::exception_ptr>(&outcome)) {
        std::fprintf(stderr, "memory bench failed: %s\n", describe(*error).c_str());
        return false;
    }
    return true;
}

}  // namespace

// `memory_bench [RECORDINGS]`: 超清 (the encoder that holds the most), 10 recordings unless
// told otherwise.
int main(int argc, char** argv)
{
    const int recordings = argc > 1 ? std::max(2, std::atoi(argv[1])) : 10;
    const ScreenContent content(kWidth, kHeight);
    const auto folder = std::filesystem::temp_directory_path() / "tarvo-bench";
    std::filesystem::create_directories(folder);
    const auto file = folder / "memory.mp4";

    const double before = residentMiB();
    double peak = before;
    std::optional<double> afterFirst;
    double last = before;
    for (int n = 1; n <= recordings; ++n) {
        if (!record(Quality(Quality::clear), content, file, peak))
            return 1;
        // The app sits idle between recordings; give the writer's threads time to be gone.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        last = residentMiB();
        if (!afterFirst)
            afterFirst = last;
        std::printf("memory clear 1080p%d: after recording %2d resident %7.1f MiB\n", kFps, n, last);
        std::fflush(stdout);
    }
    std::filesystem::remove(file);
    std::printf("memory clear 1080p%d: before %.1f MiB, after the first %.1f MiB, after %d recordings %.1f MiB "
                "(%+.1f MiB, ratio %.2f), peak %.1f MiB\n",
                kFps, before, *afterFirst, recordings, last, last - *afterFirst, last / *afterFirst, peak);
    return 0;
}
