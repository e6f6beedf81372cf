#include "platform/moviefile/RecordingFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <system_error>

namespace tarvo::ffmpeg {

namespace {

// The user's umask as the process began, read before any thread runs. The umask is one per
// process, and libpulse sets it to 077 for a moment while it makes its private folders (on
// every connection): a file created on another thread in that moment came out 0600.
const mode_t kRecordingMode = [] {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
}();

// Data reaches the disk at least this often: a power cut loses no more than this.
constexpr auto kSyncInterval = std::chrono::seconds(2);

}  // namespace

FileDescriptor::~FileDescriptor()
{
    if (fd_ >= 0)
        ::close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

std::optional<std::filesystem::path> currentPathOf(int fd)
{
    char target[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0)
        return std::nullopt;
    std::string path(target, static_cast<std::size_t>(length));
    // The kernel's way of naming an unlinked file.
    if (path.ends_with(" (deleted)")) {
        struct stat info {};
        if (::fstat(fd, &info) == 0 && info.st_nlink == 0)
            return std::nullopt;
    }
    return std::filesystem::path(path);
}

RecordingFile::RecordingFile(const std::filesystem::path& path, std::vector<uint8_t> afterFirstBox)
    : inserted_(std::move(afterFirstBox))
{
    // A folder at the path: say so plainly rather than the open's generic failure.
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec))
        throw std::system_error(EISDIR, std::generic_category(), "创建录屏文件");
    fd_ = FileDescriptor(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd_)
        throw std::system_error(errno, std::generic_category(), "创建录屏文件");
    // Made by this process and still empty: its mode is the user's, whatever the umask is now.
    ::fchmod(fd_.get(), kRecordingMode);
    // Held for as long as the file is open: a repair run beside this recorder leaves it alone.
    ::flock(fd_.get(), LOCK_EX | LOCK_NB);
    syncer_ = std::jthread([this](std::stop_token stop) { syncLoop(std::move(stop)); });
}

RecordingFile::~RecordingFile() { stopSyncing(); }

bool RecordingFile::writeRaw(const uint8_t* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd_.get(), data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

int RecordingFile::write(const uint8_t* data, int size)
{
    std::size_t count = static_cast<std::size_t>(size);
    if (!insertedWritten_ && !inserted_.empty()) {
        const off_t at = ::lseek(fd_.get(), 0, SEEK_CUR);
        // The first box starts the muxer's first write; its size is in its first four bytes.
        if (at == 0 && count >= 8) {
            const std::size_t first = std::size_t(data[0]) << 24 | std::size_t(data[1]) << 16 |
                                      std::size_t(data[2]) << 8 | std::size_t(data[3]);
            if (first >= 8 && first <= count) {
                if (!writeRaw(data, first) || !writeRaw(inserted_.data(), inserted_.size()))
                    return -errno;
                insertedWritten_ = true;
                insertAt_ = int64_t(first);
                data += first;
                count -= first;
            }
        }
    }
    return writeRaw(data, count) ? size : -errno;
}

int64_t RecordingFile::size() const
{
    const int64_t shift = insertedWritten_ ? int64_t(inserted_.size()) : 0;
    struct stat info {};
    return ::fstat(fd_.get(), &info) == 0 ? info.st_size - shift : -errno;
}

int64_t RecordingFile::seek(int64_t offset, int whence)
{
    const int64_t shift = insertedWritten_ ? int64_t(inserted_.size()) : 0;
    if (whence == SEEK_SET && insertedWritten_ && offset >= insertAt_)
        offset += shift;
    const off_t position = ::lseek(fd_.get(), offset, whence);
    if (position < 0)
        return -errno;
    return insertedWritten_ && position >= insertAt_ + shift ? position - shift : position;
}

void RecordingFile::overwriteInserted(std::size_t at, const std::vector<uint8_t>& bytes)
{
    if (!insertedWritten_ || at + bytes.size() > inserted_.size())
        return;
    // Best effort: a recording whose disk is full still records, it only loses this note.
    if (::pwrite(fd_.get(), bytes.data(), bytes.size(), off_t(insertAt_) + off_t(at)) == ssize_t(bytes.size()))
        markWritten();
}

void RecordingFile::markWritten()
{
    {
        std::lock_guard lock(mutex_);
        dirty_ = true;
    }
}

void RecordingFile::stopSyncing()
{
    if (!syncer_.joinable())
        return;
    syncer_.request_stop();
    syncer_.join();
}

void RecordingFile::syncLoop(std::stop_token stop)
{
    for (;;) {
        bool dirty = false;
        {
            std::unique_lock lock(mutex_);
            wake_.wait_for(lock, stop, kSyncInterval, [] { return false; });
            dirty = std::exchange(dirty_, false);
        }
        if (dirty)
            ::fdatasync(fd_.get());
        if (stop.stop_requested())
            return;
    }
}

}  // namespace tarvo::ffmpeg
