#pragma once

// A finished recording cut short (a copy or a transfer that stopped, a disk that filled while
// copying): its index names media the file no longer has, and players fail where it ends.
namespace tarvo::ffmpeg {

// Whether the finished recording open at `fd` lacks media its index names, or lacks its index.
bool isCutShort(int fd);

// Keeps the samples that are whole, in every track up to where the shortest ends, and gives
// them a regular index after them in place of the cut end. Throws a PlatformError when
// nothing whole is left, leaving the file as it was.
void repairCutShort(int fd);

}  // namespace tarvo::ffmpeg
