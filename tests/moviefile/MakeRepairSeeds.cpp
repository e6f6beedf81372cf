// Writes the seed corpus of the repair tests into a folder: in each preset, a recording whose
// writer was killed with SIGKILL (unfinished, two whole fragments) and one finished normally.
// Small pictures, short: the files stay small enough to commit.
//   make_repair_seeds tests/moviefile/seeds
#include "encoding/Finishing.h"
#include "encoding/MovieWriter.h"
#include "support/Feeding.h"
#include "support/ProductBackends.h"
#include "support/Samples.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using namespace tarvo;
using namespace tarvo::test;

namespace {

// Each preset goes through the same feed twice. One run happens in a forked child that is killed
// while its writer is still open, the other in this process through to a normal finish. The child
// reports over a pipe when it has fed everything, and the parent kills it only after that.
constexpr int kWidth = 64;
constexpr int kHeight = 36;
constexpr int kFps = 15;
constexpr double kSeconds = 2.6;

// Pictures and sound at their own pace, so that the file interleaves them as a recording does.
void feed(MovieWriter& writer)
{
    const auto dark = solidPicture(kWidth, kHeight, 40, 40, 40);
    const auto light = solidPicture(kWidth, kHeight, 200, 180, 160);
    int64_t soundFrames = 0;
    // 2.6 s at 15 fps gives 39 pictures, n = 0 to 38, the last starting at 38/15 s.
    for (int n = 0; n < int(kSeconds * kFps); ++n) {
        appendWhenTaken(writer, screenSample(MediaTime::make(n, kFps), n % 2 ? dark : light));
        // Sound is topped up to the end of picture n. For n = 0 the limit is 3200 frames, so four
        // buffers of 960 go in and reach 3840; n = 1 then needs only three more to pass 6400.
        while (soundFrames < int64_t(n + 1) * 48000 / kFps) {
            const auto sound = audioSample(MediaTime::make(soundFrames, 48000), 960);
            writer.queue().sync([&] { writer.append(sound, StreamOutputType::audio); });
            soundFrames += 960;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1000 / kFps));
    }
}

bool writeKilled(const fs::path& file, Quality quality)
{
    int ready[2];
    if (pipe(ready) != 0)
        return false;
    const pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        MovieWriter writer(file, kWidth, kHeight, kFps, quality, true, test::productMovieBackend());
        feed(writer);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const char byte = 1;
        (void)!write(ready[1], &byte, 1);
        // The child must never leave this scope: returning would run the writer's destructor and
        // then the rest of main in a second process.
        for (;;)
            pause();
    }
    // With the parent's copy of the write end closed, a child that dies early makes the read
    // return 0 instead of blocking forever.
    close(ready[1]);
    char byte = 0;
    const bool readied = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    return readied;
}

bool writeFinished(const fs::path& file, Quality quality)
{
    MovieWriter writer(file, kWidth, kHeight, kFps, quality, true, test::productMovieBackend());
    feed(writer);
    // The end time is 39/15 s, one picture length after the last picture starts. An empty failure
    // text means success.
    return failureText(finishAndWait(writer, MediaTime::make(int64_t(kSeconds * kFps), kFps))).empty();
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_repair_seeds FOLDER\n");
        return 2;
    }
    const fs::path folder = argv[1];
    fs::create_directories(folder);
    for (const Quality::Case c : Quality::allCases) {
        const Quality quality(c);
        // These names and the suffixes below must match the patterns in HostileFileTest.cpp, which
        // opens seeds such as clear-unfinished.mp4.
        const std::string name = c == Quality::clear ? "clear" : c == Quality::compatible ? "compatible" : "editing";
        const std::string extension = "." + std::string(quality.fileExtension());
        if (!writeKilled(folder / (name + "-unfinished" + extension), quality) ||
            !writeFinished(folder / (name + "-finished" + extension), quality)) {
            std::fprintf(stderr, "could not record the %s seeds\n", name.c_str());
            return 1;
        }
    }
    return 0;
}
