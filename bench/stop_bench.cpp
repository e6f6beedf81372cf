// The cost of a stop: the time from the stop request to the saved file, and the bytes written
// in that time, for 1080p recordings of each preset with sound, fed through MovieWriter as fast
// as its inputs take the pictures (the length of a recording is its media time, not how long the
// bench took to make it). Also the writer's frames per second while recording, for comparison
// with the writer bench. The stop is measured once the encoders have caught up, as they have in
// a real-time recording.

#include "RecordingFeed.h"
#include "ScreenContent.h"
#include "encoding/MovieWriter.h"
#include "platform/Error.h"
#include "support/ProductBackends.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace tarvo;
using tarvo::bench::ScreenContent;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFps = 30;
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// Bytes this process has handed to write() so far.
long long writtenBytes()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
        if (key == "wchar:")
            return value;
    return 0;
}

int run(Quality quality, int seconds)
{
    const ScreenContent content(kWidth, kHeight);
    const auto folder = std::filesystem::temp_directory_path() / "tarvo-bench";
    std::filesystem::create_directories(folder);
    const auto file = folder / ("stop." + std::string(quality.fileExtension()));
    std::filesystem::remove(file);

    MovieWriter writer(file, kWidth, kHeight, kFps, quality, true, test::productMovieBackend());
    const int frames = seconds * kFps;
    const auto began = Clock::now();
    bench::feedRecording(writer, content, kWidth, kHeight, kFps, frames);
    const double recordSeconds = std::chrono::duration<double>(Clock::now() - began).count();
    // A real-time recording's encoders are idle at the stop, not a full queue behind.
    std::this_thread::sleep_for(std::chrono::seconds(3));

    const auto sizeBefore = std::filesystem::file_size(file);
    const long long bytesBefore = writtenBytes();
    const auto stopAt = Clock::now();
    std::promise<MovieWriter::FinishResult> done;
    writer.finish(MediaTime::make(frames, kFps), [&](MovieWriter::FinishResult r) { done.set_value(std::move(r)); });
    const auto outcome = done.get_future().get();
    const double stopSeconds = std::chrono::duration<double>(Clock::now() - stopAt).count();
    const long long stopBytes = writtenBytes() - bytesBefore;
    if (const auto* error = std::get_if<std::exception_ptr>(&outcome)) {
        std::fprintf(stderr, "stop bench failed: %s\n", describe(*error).c_str());
        return 1;
    }
    const auto sizeAfter = std::filesystem::file_size(file);
    std::printf("stop %-8s %4d s 1080p%d: stop %7.3f s, %8.1f MB written at the stop | file %7.1f MB before the "
                "stop, %7.1f MB after | recording at %5.1f fps\n",
                std::string(quality.rawValue()).c_str(), seconds, kFps, stopSeconds, double(stopBytes) / 1e6,
                double(sizeBefore) / 1e6, double(sizeAfter) / 1e6, frames / recordSeconds);
    std::fflush(stdout);
    if (!std::getenv("TARVO_BENCH_KEEP"))
        std::filesystem::remove(file);
    return 0;
}

std::optional<Quality> parseQuality(const std::string& name)
{
    if (name == "clear")
        return Quality(Quality::clear);
    if (name == "compatible")
        return Quality(Quality::compatible);
    if (name == "editing")
        return Quality(Quality::editing);
    return std::nullopt;
}

}  // namespace

// No arguments: every preset at 1 and 10 minutes, each in a process of its own.
// `stop_bench QUALITY SECONDS` runs one case.
int main(int argc, char** argv)
{
    if (argc == 3) {
        const auto quality = parseQuality(argv[1]);
        if (!quality) {
            std::fprintf(stderr, "stop bench: quality is clear, compatible or editing\n");
            return 2;
        }
        return run(*quality, std::atoi(argv[2]));
    }
    int status = 0;
    for (const char* seconds : {"60", "600"})
        for (const char* quality : {"compatible", "clear", "editing"}) {
            std::fflush(stdout);
            const pid_t child = fork();
            if (child == 0) {
                execl("/proc/self/exe", "stop_bench", quality, seconds, static_cast<char*>(nullptr));
                _exit(127);
            }
            int childStatus = 0;
            waitpid(child, &childStatus, 0);
            if (!WIFEXITED(childStatus) || WEXITSTATUS(childStatus) != 0)
                status = 1;
        }
    return status;
}
