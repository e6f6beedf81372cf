#pragma once

namespace tarvo::ffmpeg {

// The encoders' large buffers (pictures, lookahead, packets of a key frame) are allocated with
// each recording and freed at its end. glibc raises its mmap threshold to the size of every
// mapped block that is freed, so from the second recording on those buffers are carved out of
// the encoder threads' heap arenas (64 MB each), which keep their pages once the threads are
// gone: an application that stays open all day would hold hundreds of MB after a few
// recordings. These keep that memory returnable.

// Fixes the threshold, so that large buffers stay mapped of their own and go back to the
// system when freed. Once per process, before the first encoder opens.
void keepLargeBuffersReturnable();

// Gives back the free pages every arena still holds, once a recording's encoders are gone.
void returnFreedMemory();

}  // namespace tarvo::ffmpeg
