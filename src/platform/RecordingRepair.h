#pragma once

#include <filesystem>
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

// Repairs one file in place: an unfinished recording, or a finished one cut short (its index
// names media the file no longer has), which keeps the samples that are whole. Throws a PlatformError with a readable description (cut off
// before anything playable, unreadable, read-only) and leaves the file as it was.
RepairOutcome repairRecording(const std::filesystem::path& file);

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

// Repairs every unfinished recording directly in `folder`. Finished recordings are left alone,
// also when cut short: that may be a copy under way. Files it cannot repair, and everything
// that is not an unfinished recording, stay as they are.
UnfinishedRepairs repairUnfinishedRecordings(const std::filesystem::path& folder);

}  // namespace tarvo
