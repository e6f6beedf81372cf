// Sustained speed and peak memory of the movie writer, per preset and size, against the
// ffmpeg command-line tool running the same encoder with the same settings on the same
// frames in the same run. Prints ratios; judges nothing by an absolute time.

#include "ScreenContent.h"
#include "encoding/MovieWriter.h"
#include "platform/Error.h"
#include "platform/ffmpeg/EncoderRecipe.h"
#include "support/Feeding.h"
#include "support/ProductBackends.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <string>
#include <vector>

using namespace tarvo;
using tarvo::bench::ScreenContent;
using Clock = std::chrono::steady_clock;

namespace {

// One measurement: both runOurs() and runCommandLine() take the same Case, so the two speeds
// compare like with like. The film lasts frames / fps, so the defaults make 300 / 60 = 5 s of
// media, however long the encoding takes.
struct Case {
    Quality quality = Quality::compatible;
    int width = 1920;
    int height = 1080;
    int fps = 60;
    int frames = 300;
};

// Buffers are reused once the writer has let go of them, as a capture's pool would.
class FramePool {
public:
    FramePool(int w, int h) : width_(w), height_(h) {}
    // A use count of 1 means that only the pool holds the buffer. The returned pointer raises it
    // to 2, so a buffer in use is not handed out twice. When all are held the pool grows, and it
    // never shrinks. A reused buffer still has its old picture, which the caller must overwrite.
    std::shared_ptr<PixelBuffer> acquire()
    {
        for (auto& buffer : buffers_)
            if (buffer.use_count() == 1)
                return buffer;
        buffers_.push_back(std::make_shared<PixelBuffer>(width_, height_));
        return buffers_.back();
    }
    std::size_t size() const { return buffers_.size(); }

private:
    int width_;
    int height_;
    std::vector<std::shared_ptr<PixelBuffer>> buffers_;
};

// Reads the kernel's high-water mark, which does not fall when memory is freed, so a second case
// in the same process would inherit the first one's peak. The six characters skipped are the key
// itself; stol passes over the blanks and stops at the unit. Without such a line the result is 0.
long peakResidentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

struct Result {
    double fps = 0;
    long peakMiB = 0;
    long baselineMiB = 0;  // before the writer existed: the bench's own content and code
    long retries = 0;
};

Result runOurs(const Case& c, const ScreenContent& content, const std::filesystem::path& file)
{
    Result result;
    // The pool's buffers are allocated after this reading, so they count in peakMiB but not in the
    // baseline.
    result.baselineMiB = peakResidentKiB() / 1024;
    MovieWriter writer(file, c.width, c.height, c.fps, c.quality, false, test::productMovieBackend());
    FramePool pool(c.width, c.height);
    const auto began = Clock::now();
    for (int n = 0; n < c.frames; ++n) {
        auto buffer = pool.acquire();
        content.render(n, *buffer);
        // Frame 90 at 60 fps is stamped 90/60 = 1.5 s and lasts 1/60 s.
        const auto sample = SampleBuffer::makeVideo(
            buffer, SampleTiming{MediaTime::make(1, c.fps), MediaTime::make(n, c.fps), MediaTime::invalid()});
        result.retries += test::appendWhenTaken(writer, sample);
    }
    // Turns the completion callback into a wait. The callback refers to this local promise, so the
    // function must not go on to return before get() has delivered the outcome.
    std::promise<MovieWriter::FinishResult> done;
    writer.finish(MediaTime::make(c.frames, c.fps), [&](MovieWriter::FinishResult r) { done.set_value(std::move(r)); });
    const auto outcome = done.get_future().get();
    if (const auto* error = std::get_if<std::exception_ptr>(&outcome))
        throw std::runtime_error("writer failed: " + describe(*error));
    // Read only after the finish, so frames still queued in the encoder and the closing of the
    // file count in the speed, as they do for ffmpeg, which is timed until it exits.
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    result.fps = c.frames / seconds;
    result.peakMiB = peakResidentKiB() / 1024;
    return result;
}

// Forks ffmpeg with a pipe as its standard input, renders the same frames into the pipe and takes
// the child's peak memory from its exit record. Throws if a write fails or ffmpeg ends with
// anything but status 0.
Result runCommandLine(const Case& c, const ScreenContent& content, const std::filesystem::path& file)
{
    const auto recipe = ffmpeg::recipeFor(c.quality.videoSettings(c.width, c.height, c.fps));
    // ffmpeg applies options to the next file named, so the order matters: the first -pix_fmt, the
    // size and the rate describe the raw input, and what follows -i describes the output.
    std::vector<std::string> args{"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "rawvideo",
                                  "-pix_fmt", "bgra", "-s", std::to_string(c.width) + "x" + std::to_string(c.height),
                                  "-r", std::to_string(c.fps), "-i", "pipe:0", "-c:v", recipe.encoder,
                                  "-pix_fmt", recipe.pixelFormat};
    for (const auto& [key, value] : recipe.options) {
        args.push_back("-" + key);
        args.push_back(value);
    }
    // This makes ffmpeg move the index to the front once the file is written, and that extra pass
    // is part of its measured time.
    if (c.quality.optimizesForNetworkUse()) {
        args.push_back("-movflags");
        args.push_back("+faststart");
    }
    // In MP4 ffmpeg tags HEVC as hev1 by default, which Apple's players do not accept.
    if (c.quality.videoCodec() == VideoCodec::hevc) {
        args.push_back("-tag:v");
        args.push_back("hvc1");
    }
    args.push_back(file.string());

    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        throw std::runtime_error("pipe failed");
    const auto began = Clock::now();
    const pid_t child = fork();
    if (child == 0) {
        // The child must drop its own copy of the write end too, or ffmpeg would never see the end
        // of its input.
        dup2(pipeFds[0], 0);
        close(pipeFds[0]);
        close(pipeFds[1]);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp("ffmpeg", argv.data());
        // Reached only if the exec failed; _exit keeps the child from running the parent's exit
        // handlers or flushing its copied output buffers.
        _exit(127);
    }
    // With the child as the only reader, the pipe breaks when ffmpeg goes; otherwise a full pipe
    // would block the writes for ever.
    close(pipeFds[0]);
    PixelBuffer buffer(c.width, c.height);
    bool ok = true;
    for (int n = 0; n < c.frames && ok; ++n) {
        content.render(n, buffer);
        for (int y = 0; y < c.height && ok; ++y) {
            const auto* row = reinterpret_cast<const char*>(buffer.row(y));
            // Only the visible pixels of a row are sent, 4 bytes each (1920 * 4 = 7680), so any
            // padding between rows stays out of the stream.
            std::size_t left = static_cast<std::size_t>(c.width) * 4;
            while (left > 0) {
                // A pipe may take fewer bytes than offered, so the loop advances by what was
                // accepted until the row is gone.
                const ssize_t written = write(pipeFds[1], row, left);
                if (written <= 0) {
                    ok = false;
                    break;
                }
                row += written;
                left -= static_cast<std::size_t>(written);
            }
        }
    }
    // The end of input is what lets ffmpeg finish its file; waiting before this close would leave
    // both processes waiting for each other.
    close(pipeFds[1]);
    int status = 0;
    rusage usage{};
    // wait4 gives the usage of this one child. Linux reports ru_maxrss in KiB, hence the division
    // by 1024 below.
    wait4(child, &status, 0, &usage);
    if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("ffmpeg command failed");
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    return Result{c.frames / seconds, usage.ru_maxrss / 1024, 0, 0};
}

// Reads the arguments as key and value pairs over the defaults of Case. An unknown key is skipped
// with its value, and a last key without a value is ignored.
Case parse(int argc, char** argv)
{
    Case c;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--quality") {
            if (value == "clear")
                c.quality = Quality::clear;
            else if (value == "compatible")
                c.quality = Quality::compatible;
            else if (value == "editing")
                c.quality = Quality::editing;
            else
                throw std::invalid_argument("--quality takes clear, compatible or editing");
        } else if (key == "--size") {
            std::sscanf(value.c_str(), "%dx%d", &c.width, &c.height);
        } else if (key == "--fps") {
            c.fps = std::stoi(value);
        } else if (key == "--frames") {
            c.frames = std::stoi(value);
        }
    }
    return c;
}

}  // namespace

// With no arguments every preset runs at both sizes, each case in a process of its own so
// that each peak memory figure is that case's alone.
int runAllCases(const char* self)
{
    // Kept as text because both go straight into the child's argument list.
    struct Size {
        const char* size;
        const char* frames;
    };
    // A 3840x2160 picture has four times the pixels of a 1920x1080 one, so fewer frames keep the
    // run short.
    const Size sizes[] = {{"1920x1080", "300"}, {"3840x2160", "90"}};
    int status = 0;
    for (const auto& size : sizes)
        for (const char* quality : {"compatible", "clear", "editing"}) {
            std::fflush(stdout);
            const pid_t child = fork();
            if (child == 0) {
                // The child gets nine arguments counting its name, so main() takes the single-case
                // path there instead of starting all the cases again.
                execl(self, self, "--quality", quality, "--size", size.size, "--fps", "60", "--frames", size.frames,
                      static_cast<char*>(nullptr));
                _exit(127);
            }
            int childStatus = 0;
            // Waiting here runs the cases one after another, so they do not compete for the
            // processor. A failed case sets the final status, but the rest still run.
            waitpid(child, &childStatus, 0);
            if (!WIFEXITED(childStatus) || WEXITSTATUS(childStatus) != 0)
                status = 1;
        }
    return status;
}

int main(int argc, char** argv)
{
    if (argc == 1)
        return runAllCases("/proc/self/exe");
    try {
        const Case c = parse(argc, argv);
        const ScreenContent content(c.width, c.height);
        const auto folder = std::filesystem::temp_directory_path() / "tarvo-bench";
        std::filesystem::create_directories(folder);
        const std::string ext(c.quality.fileExtension());
        const Result ours = runOurs(c, content, folder / ("ours." + ext));
        const Result reference = runCommandLine(c, content, folder / ("ffmpeg." + ext));
        std::printf("writer %-10s %dx%d@%d %4d frames: ours %6.1f fps (peak %4ld MiB, of it %4ld MiB bench content; "
                    "%ld busy retries) | ffmpeg %6.1f fps (peak %4ld MiB) | ratio %.2f\n",
                    std::string(c.quality.rawValue()).c_str(), c.width, c.height, c.fps, c.frames, ours.fps,
                    ours.peakMiB, ours.baselineMiB, ours.retries, reference.fps, reference.peakMiB,
                    ours.fps / reference.fps);
        // Setting the variable to any value keeps both films for inspection. Their names depend
        // only on the extension, so a later case with the same one overwrites them.
        if (!std::getenv("TARVO_BENCH_KEEP")) {
            std::filesystem::remove(folder / ("ours." + ext));
            std::filesystem::remove(folder / ("ffmpeg." + ext));
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "writer bench failed: %s\n", e.what());
        return 1;
    }
}
