#pragma once

#include "platform/AssetWriter.h"

#include <chrono>

namespace tarvo::test {

// Trouble a real writer's video track cannot be made to have on demand.
struct VideoTrouble {
    // Readiness queries numbered [busyFrom, busyFrom + busyCount) answer "busy" (a full queue).
    int busyFrom = -1;
    int busyCount = 0;
    // Appends numbered failFrom and later fail (a write error).
    int failFrom = -1;
    // Every append takes this long, as on a machine too loaded to keep up.
    std::chrono::milliseconds appendDelay{0};
};

// The writers `inner` makes, with `trouble` on their video input; everything else is theirs.
AssetWriterFactory troubledWriterFactory(AssetWriterFactory inner, VideoTrouble trouble);

}  // namespace tarvo::test
