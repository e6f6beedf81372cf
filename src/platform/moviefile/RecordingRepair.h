#pragma once

#include "platform/RecordingRepair.h"
#include "platform/moviefile/MovieFinaliser.h"

#include <filesystem>

namespace tarvo::ffmpeg {

// What a repair needs of the codecs, which the file's boxes do not tell: silence for a sound
// track that ended before its picture, and a reading of the repaired file from its first
// picture to its last ("repaired" is said only of a file that plays whole).
struct RepairCodecs {
    SilenceEncoder silence;
    ReadBackCheck readsBack;
};

// Repairs the recordings a killed recorder left behind, and finished ones cut short; see
// platform/RecordingRepair.h for what each call promises and leaves alone.
class RecordingRepair {
public:
    explicit RecordingRepair(RepairCodecs codecs);

    // One file, as repairRecording().
    RepairOutcome repairOne(const std::filesystem::path& file) const;
    // Every unfinished recording directly in `folder`, as repairUnfinishedRecordings().
    UnfinishedRepairs repairUnfinished(const std::filesystem::path& folder) const;

private:
    RepairCodecs codecs_;
};

}  // namespace tarvo::ffmpeg
