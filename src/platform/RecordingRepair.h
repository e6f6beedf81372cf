#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tarvo {

// Recordings a killed recorder left behind (a crash, a power cut, a lost X server): the file
// plays up to about a second before the end, and repair turns it into the regular movie a
// normal stop makes.
enum class RepairOutcome {
    repaired,
    alreadyFinished,  // one of this program's recordings, finished normally
    notOurs,          // not written by this program: never touched
    busy,             // another running recorder is still writing it
};

// Repairs one file in place, or throws a PlatformError and leaves it as it was.
using RecordingRepairer = std::function<RepairOutcome(const std::filesystem::path& file)>;

struct RefusedRecording {
    std::filesystem::path file;
    std::string reason;
};

struct UnfinishedRepairs {
    std::vector<std::filesystem::path> repaired;
    // Each named once: a file refused before, and unchanged since, is not read again (the
    // refusals are kept in $XDG_STATE_HOME/tarvo-capture/repair-refused).
    std::vector<RefusedRecording> refused;
};

// Repairs every unfinished recording directly in a folder (and names those it refused).
using UnfinishedRepair = std::function<UnfinishedRepairs(const std::filesystem::path& folder)>;

}  // namespace tarvo
