#pragma once

#include <filesystem>

namespace tarvo::bench {

// 超清 1080p30 of full-screen motion through the tarvo-capture command line, starved of CPU on
// any machine: held to two cores beside `stress-ng --cpu N` on the same two cores, at two
// loads, and given a CPU quota of its own (a cgroup), so that the encoder cannot keep up
// however fast the cores are. Prints the pictures in the file, per second, the rate achieved,
// the longest gap between two pictures and that gap in intervals of the rate achieved.
void measureOverload(const std::filesystem::path& scratch);

}  // namespace tarvo::bench
