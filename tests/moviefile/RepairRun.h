#pragma once

// `tarvo-capture repair` run on damaged files, and what every such run must hold to.
#include "moviefile/MovieBoxes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tarvo::test {

struct RepairRun {
    int exitStatus = -1;  // -1: ended by a signal or stopped by the guard
    int signal = 0;
    bool hung = false;    // still running after the guard's minutes
    long maxRssKiB = 0;
    std::string output;   // standard output and error
};

// Runs `tarvo-capture repair FILES...` and waits for it (a few minutes at most: a guard
// against a hang, not a measure of time).
RepairRun repairOnce(const std::vector<std::filesystem::path>& files);

// The seed corpus and the regression files, in the source tree.
std::filesystem::path corpusPath();
std::filesystem::path seedPath(const std::string& name);

// A fresh folder for each test.
class RepairFolder : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::filesystem::path folder;
};

// Ended on its own with 0 or 1, no sanitizer report, and memory in proportion to the bytes the
// files hold on disk (over what a repair of an empty file takes).
void expectWithinBounds(const RepairRun& run, const std::vector<std::filesystem::path>& files);
// "未修复：" with the file's name and a reason, exit status 1, the file byte for byte `before`.
void expectRefused(const RepairRun& run, const std::filesystem::path& file, const FileBytes& before);
// "已修复：" with the file's name, exit status 0, and a file that plays.
void expectRepaired(const RepairRun& run, const std::filesystem::path& file);

// The most a repair may make of a file of `bytes`: it adds an index and a second of silence or
// repeats, never media the file did not hold.
inline std::uintmax_t largestRepairOf(std::uintmax_t bytes) { return 2 * bytes + 65536; }

}  // namespace tarvo::test
