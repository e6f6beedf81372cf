#include "platform/ffmpeg/EncoderMemory.h"

#include <malloc.h>

#include <mutex>

namespace tarvo::ffmpeg {

namespace {

// Below a 1080p picture of any preset's format (3 MB), above the packets and the small
// per-frame structures, which would cost a system call each if mapped on their own.
constexpr int kMappedFrom = 1024 * 1024;

}  // namespace

void keepLargeBuffersReturnable()
{
    static std::once_flag once;
    std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, kMappedFrom); });
}

void returnFreedMemory() { malloc_trim(0); }

}  // namespace tarvo::ffmpeg
