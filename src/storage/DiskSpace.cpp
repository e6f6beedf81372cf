/*
 * Asks the file system for free space and file sizes, and turns a failed query into an empty
 * optional.
 */
#include "storage/DiskSpace.h"

#include <limits>
#include <system_error>

#include <sys/statvfs.h>

namespace tarvo {

std::optional<int64_t> availableDiskSpace(const std::filesystem::path& path)
{
    struct statvfs volume {};
    if (::statvfs(path.c_str(), &volume) != 0)
        return std::nullopt;
    // f_bavail, not f_bfree: the blocks reserved for root are not room for a recording.
    const auto blocks = static_cast<unsigned long long>(volume.f_bavail);
    // f_bavail counts in units of f_frsize; f_bsize stands in when that is zero.
    const auto blockSize = static_cast<unsigned long long>(volume.f_frsize ? volume.f_frsize : volume.f_bsize);
    constexpr auto kMax = static_cast<unsigned long long>(std::numeric_limits<int64_t>::max());
    // Dividing first tests the product without overflowing it; a larger result is capped at the
    // int64_t maximum.
    if (blockSize != 0 && blocks > kMax / blockSize)
        return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(blocks * blockSize);
}

std::optional<int64_t> fileSize(const std::filesystem::path& file)
{
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    // On error the size is the largest uintmax_t, which the cast would turn into -1.
    if (ec)
        return std::nullopt;
    return static_cast<int64_t>(size);
}

}  // namespace tarvo
