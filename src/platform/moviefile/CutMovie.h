#pragma once

#include "platform/moviefile/MovieFinaliser.h"

// A finished recording cut short (a copy or a transfer that stopped, a disk that filled while
// copying): its index names media the file no longer has, and players fail where it ends.
namespace tarvo::ffmpeg {

// Whether the finished recording open at `fd` lacks media its index names, or lacks its index.
// Throws a PlatformError when its index names media that is missing although the file's
// end is whole (a damaged index, which no cut explains).
bool isCutShort(int fd);

// Keeps the samples that are whole, in every track up to where the shortest ends, and gives
// them a regular index after them in place of the cut end, which must pass `check`. Throws a
// PlatformError when nothing whole is left, before anything is written.
void repairCutShort(int fd, const ReadBackCheck& check = {});

}  // namespace tarvo::ffmpeg
