/*
 * Mounts a small tmpfs at a folder and fills a volume from a single file, so a test can run
 * something against a full disk.
 */
#include "support/TmpfsMount.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarvo::test {

TmpfsMount::TmpfsMount(std::filesystem::path dir, const std::string& options, bool readOnly)
    : dir_(std::move(dir))
{
    std::filesystem::create_directories(dir_);
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", readOnly ? MS_RDONLY : 0, options.c_str()) == 0;
    if (!mounted_)
        why_ = std::string("mounting a tmpfs is not permitted here: ") + std::strerror(errno);
}

TmpfsMount::~TmpfsMount()
{
    if (mounted_)
        ::umount2(dir_.c_str(), MNT_DETACH);
}

bool fillVolume(const std::filesystem::path& dir, uint64_t leaveBytes, const std::string& name)
{
    struct statvfs volume {};
    if (::statvfs(dir.c_str(), &volume) != 0)
        return false;
    const uint64_t available = uint64_t(volume.f_bavail) * volume.f_frsize;
    const int fd = ::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // With 10 MiB available and 1 MiB to leave, 9 MiB are allocated; with no more available than
    // must stay free nothing is, because posix_fallocate refuses a length of zero.
    bool filled = available <= leaveBytes || ::posix_fallocate(fd, 0, off_t(available - leaveBytes)) == 0;
    if (leaveBytes == 0) {
        // Whatever the volume still had: taken until it says it is full.
        static const char block[4096] = {};
        ::lseek(fd, 0, SEEK_END);
        while (::write(fd, block, sizeof block) > 0) {
        }
        // This replaces the allocation's result: a full volume is success even when the single
        // allocation failed.
        filled = errno == ENOSPC;
    }
    ::close(fd);
    return filled;
}

}  // namespace tarvo::test
