/*
 * Runs the repair program as a child process and checks how it ended, what it printed and how much
 * memory it took. One run function starts the child, polls it against a deadline and fills in the
 * result that the expectations read. The memory limit is relative to a run on an empty file, made
 * through that same function.
 */
#include "moviefile/RepairRun.h"

#include "support/MovieFile.h"
#include "support/Spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace fs = std::filesystem;

namespace tarvo::test {

namespace {

// Far beyond what a repair of the corpus' files takes on a loaded two-core machine.
constexpr auto kHangGuard = std::chrono::minutes(3);
// Memory a repair may take beyond an empty file's, and per byte the files hold.
constexpr long kMemorySlackKiB = 96 * 1024;
constexpr long kMemoryPerByte = 32;

// Measured on the first call and kept for the rest of the process. If the temporary folder cannot
// be made the baseline is 0, which makes the limit stricter.
long emptyFileRssKiB()
{
    static const long rss = [] {
        std::string pattern = (fs::temp_directory_path() / "tarvo-repair-base-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            return 0L;
        const fs::path empty = fs::path(pattern) / "empty.mp4";
        writeBytes(empty.string(), "");
        const long measured = repairOnce({empty}).maxRssKiB;
        fs::remove_all(pattern);
        return measured;
    }();
    return rss;
}

}  // namespace

RepairRun repairOnce(const std::vector<fs::path>& files)
{
    RepairRun run;
    char name[] = "/tmp/tarvo-repair-out-XXXXXX";
    const int out = mkstemp(name);
    // TARVO_REPAIR_PROGRAM runs the cases against another build (one without a fix, say).
    const char* program = std::getenv("TARVO_REPAIR_PROGRAM");
    std::vector<std::string> arguments{program && *program ? program : TARVO_CAPTURE_EXE, "repair"};
    for (const fs::path& file : files)
        arguments.push_back(file.string());
    const pid_t child = spawnProgram(arguments, {}, out);
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    int status = 0;
    struct rusage usage {};
    for (;;) {
        // Does not block, so the deadline is checked between polls; `usage` covers this child
        // alone.
        const pid_t done = wait4(child, &status, WNOHANG, &usage);
        if (done == child)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            run.hung = true;
            kill(child, SIGKILL);
            // Blocks until the killed child is reaped, which also fills in its status and usage. A
            // run killed here reports SIGKILL as its signal and keeps exit status -1.
            wait4(child, &status, 0, &usage);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    run.maxRssKiB = usage.ru_maxrss;
    if (WIFEXITED(status))
        run.exitStatus = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        run.signal = WTERMSIG(status);
    // Read through the path, so it starts at the first byte wherever `out` stands; this must come
    // before the unlink.
    run.output = readBytes(name);
    close(out);
    unlink(name);
    return run;
}

fs::path corpusPath() { return TARVO_REPAIR_CORPUS; }

fs::path seedPath(const std::string& name) { return corpusPath() / "seeds" / name; }

void RepairFolder::SetUp()
{
    // mkdtemp replaces the X's in place, so the pattern has to be a writable string.
    std::string pattern = (fs::temp_directory_path() / "tarvo-hostile-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder = pattern;
}

void RepairFolder::TearDown()
{
    // With an error code, a failed removal does not throw out of the teardown.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

void expectWithinBounds(const RepairRun& run, const std::vector<fs::path>& files)
{
    EXPECT_FALSE(run.hung) << "still running after the guard's minutes\n" << run.output;
    EXPECT_EQ(run.signal, 0) << "ended by signal " << run.signal << "\n" << run.output;
    EXPECT_TRUE(run.exitStatus == 0 || run.exitStatus == 1) << "exit status " << run.exitStatus << "\n"
                                                            << run.output;
    EXPECT_EQ(run.output.find("Sanitizer"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("runtime error"), std::string::npos) << run.output;
    long held = 0;  // KiB the files take on disk (a sparse file only what it holds)
    for (const fs::path& file : files) {
        struct stat info {};
        if (stat(file.c_str(), &info) == 0)
            held += long(info.st_blocks) / 2;
    }
    // Both sides are in KiB: files holding 1024 KiB allow 98304 + 32 * 1024 = 131072 KiB above the
    // baseline.
    EXPECT_LE(run.maxRssKiB, emptyFileRssKiB() + kMemorySlackKiB + kMemoryPerByte * held)
        << "KiB at most, against " << emptyFileRssKiB() << " KiB for an empty file";
}

void expectRefused(const RepairRun& run, const fs::path& file, const FileBytes& before)
{
    EXPECT_EQ(run.exitStatus, 1) << run.output;
    EXPECT_NE(run.output.find("未修复：" + file.string() + "："), std::string::npos) << run.output;
    // Compared inside EXPECT_TRUE so that a failure does not print both files' bytes.
    EXPECT_TRUE(readBytes(file.string()) == before) << "the refused file was changed\n" << run.output;
    // For a.mp4 this is .a.mp4.tarvo-index in the same folder, which a refusal must not leave
    // behind.
    EXPECT_FALSE(fs::exists(file.parent_path() / ("." + file.filename().string() + ".tarvo-index")));
}

void expectRepaired(const RepairRun& run, const fs::path& file)
{
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    EXPECT_NE(run.output.find("已修复：" + file.string()), std::string::npos) << run.output;
    expectPlays(file);
}

}  // namespace tarvo::test
