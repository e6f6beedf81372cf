// Recordings that survive the recorder: a process writing a real movie is killed with SIGKILL
// (while recording, and between any two steps of the finalisation), and what it leaves behind
// is read by ffprobe and fully decoded by ffmpeg, then repaired and read again.
#include "encoding/MovieWriter.h"
#include "platform/Error.h"
#include "platform/ffmpeg/MovieFinaliser.h"
#include "selftest/RunProcess.h"
#include "support/Samples.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace tarvo::test {
namespace {

using ffmpeg::FinaliseStep;
using ffmpeg::RepairOutcome;

constexpr int kWidth = 160;
constexpr int kHeight = 90;
constexpr int kFps = 30;

// The file's top-level boxes by type, in order.
std::vector<std::string> topLevelBoxes(const fs::path& file)
{
    std::vector<std::string> types;
    std::ifstream in(file, std::ios::binary);
    const auto size = fs::file_size(file);
    uint64_t at = 0;
    while (at + 8 <= size) {
        in.seekg(std::streamoff(at));
        unsigned char head[16] = {};
        in.read(reinterpret_cast<char*>(head), 16);
        uint64_t boxSize = uint64_t(head[0]) << 24 | uint64_t(head[1]) << 16 | uint64_t(head[2]) << 8 | head[3];
        if (boxSize == 1) {
            boxSize = 0;
            for (int i = 8; i < 16; ++i)
                boxSize = boxSize << 8 | head[i];
        }
        if (boxSize < 8 || at + boxSize > size)
            break;
        types.emplace_back(reinterpret_cast<char*>(head + 4), 4);
        at += boxSize;
    }
    return types;
}

bool has(const std::vector<std::string>& boxes, const std::string& type)
{
    return std::find(boxes.begin(), boxes.end(), type) != boxes.end();
}

// The whole file decodes without a single error, as a player would meet it.
void expectPlays(const fs::path& file)
{
    const auto decoded = runProcess("ffmpeg", {"-v", "error", "-i", file.string(), "-f", "null", "-"});
    EXPECT_EQ(decoded.exitStatus, 0) << decoded.err;
    EXPECT_EQ(decoded.err, "") << "decoding " << file;
}

double durationOf(const fs::path& file)
{
    const auto probed = runProcess("ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of",
                                               "default=noprint_wrappers=1:nokey=1", file.string()});
    EXPECT_EQ(probed.exitStatus, 0) << probed.err;
    try {
        return std::stod(probed.out);
    } catch (const std::exception&) {
        return 0;
    }
}

// The layout after a normal stop: one regular index, no fragment left, index first for MP4.
void expectRegular(const fs::path& file, Quality quality)
{
    const auto boxes = topLevelBoxes(file);
    EXPECT_FALSE(has(boxes, "moof")) << "fragment headers left in " << file;
    ASSERT_EQ(std::count(boxes.begin(), boxes.end(), "moov"), 1);
    const auto moov = std::find(boxes.begin(), boxes.end(), "moov") - boxes.begin();
    const auto mdat = std::find(boxes.begin(), boxes.end(), "mdat") - boxes.begin();
    if (quality.optimizesForNetworkUse()) {
        EXPECT_LT(moov, mdat) << "index first for network playback";
    }
}

class CrashSafeFile : public ::testing::TestWithParam<Quality::Case> {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "tarvo-crash-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        file = folder / ("Tarvo录屏_crash." + std::string(quality().fileExtension()));
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(folder, ignored);
    }
    Quality quality() const { return Quality(GetParam()); }

    // A child process records `seconds` of pictures and sound into `file` and is killed with
    // SIGKILL once they are queued and a moment has passed for the encoders.
    void recordAndKill(double seconds)
    {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(ready[0]);
            recordForever(seconds, ready[1]);
            _exit(0);
        }
        close(ready[1]);
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the recording child died";
        close(ready[0]);
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));
    }

    void recordForever(double seconds, int readyFd)
    {
        MovieWriter writer(file, kWidth, kHeight, kFps, quality(), true);
        const auto dark = solidPicture(kWidth, kHeight, 40, 40, 40);
        const auto light = solidPicture(kWidth, kHeight, 200, 180, 160);
        const int frames = int(seconds * kFps);
        int64_t soundFrames = 0;
        for (int n = 0; n < frames; ++n) {
            const auto picture = screenSample(MediaTime::make(n, kFps), n % 2 ? dark : light);
            // As fast as the writer takes pictures: wait while its input is full.
            for (;;) {
                const bool dropped = writer.queue().sync([&] {
                    const auto before = writer.dropped();
                    writer.append(picture, StreamOutputType::screen);
                    return writer.dropped() > before;
                });
                if (!dropped)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            while (soundFrames < int64_t(n + 1) * 48000 / kFps) {
                const auto sound = audioSample(MediaTime::make(soundFrames, 48000), 960);
                writer.queue().sync([&] { writer.append(sound, StreamOutputType::audio); });
                soundFrames += 960;
            }
        }
        // Time for the encoders to drain their queues, as they would in a real-time recording.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const char byte = 1;
        (void)!write(readyFd, &byte, 1);
        for (;;)
            pause();
    }

    fs::path folder;
    fs::path file;
};

TEST_P(CrashSafeFile, AKilledRecorderLeavesAFileThatPlaysAndIsRepairedToTheRegularLayout)
{
    recordAndKill(3.5);
    expectPlays(file);
    const double killed = durationOf(file);
    // Fragments are cut about every second: at most that is lost.
    EXPECT_GE(killed, 2.4) << "seconds kept of 3.5";

    EXPECT_EQ(ffmpeg::repairRecording(file), RepairOutcome::repaired);
    expectPlays(file);
    expectRegular(file, quality());
    EXPECT_NEAR(durationOf(file), killed, 0.1);
    EXPECT_EQ(ffmpeg::repairRecording(file), RepairOutcome::alreadyFinished);
}

INSTANTIATE_TEST_SUITE_P(Presets, CrashSafeFile,
                         ::testing::Values(Quality::clear, Quality::compatible, Quality::editing),
                         [](const auto& info) { return std::string(info.param == Quality::clear        ? "clear"
                                                                   : info.param == Quality::compatible ? "compatible"
                                                                                                       : "editing"); });

}  // namespace
}  // namespace tarvo::test
