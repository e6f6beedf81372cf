/*
 * Walks box headers in memory or straight from a descriptor, and does the positioned reads, writes
 * and cuts that a repair is made of. Parsed children are views into the caller's buffer, while
 * file reads return buffers of their own. Writes and cuts made through these helpers first hand
 * the bytes at stake to the undo log active on the calling thread, so a log must exist before the
 * first change it is to take back. Structural errors and failed system calls leave as exceptions,
 * except during a restore.
 */
#include "platform/moviefile/BoxFile.h"

#include "platform/Error.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tarvo::ffmpeg::boxes {

namespace {

// The log of the repair running on this thread, if any.
thread_local UndoLog* activeLog = nullptr;

}  // namespace

[[noreturn]] void invalid(const std::string& what) { throw PlatformError("录屏文件结构无效：" + what); }

[[noreturn]] void systemFailure(const std::string& operation, int error)
{
    std::string cause;
    switch (error) {
    case ENOSPC:
    case EDQUOT:
        cause = "磁盘空间不足";
        break;
    case EACCES:
    case EPERM:
    case EROFS:
        cause = "没有写入权限";
        break;
    case ENOENT:
        cause = "文件或文件夹不存在";
        break;
    default:
        // Other errors have no cause worded here, so the message carries only the system's own
        // text.
        throw PlatformError(operation + "失败：" + std::strerror(error));
    }
    throw PlatformError(operation + "失败：" + cause + "（" + std::strerror(error) + "）");
}

// The views returned point into `payload`, whose bytes must outlive them. Fewer than 8 bytes left
// at the end cannot hold a header and are ignored.
std::vector<Child> childrenOf(View payload)
{
    std::vector<Child> children;
    std::size_t at = 0;
    while (at + 8 <= payload.size()) {
        Reader header(payload.subspan(at));
        uint64_t size = header.u32();
        const uint32_t type = header.u32();
        std::size_t headerSize = 8;
        // Size 1 means that the real size follows the type as 64 bits; size 0 means that the box
        // runs to the end of the payload.
        if (size == 1) {
            size = header.u64();
            headerSize = 16;
        } else if (size == 0) {
            size = payload.size() - at;
        }
        // A size below the header's would stall or misplace the walk. Comparing with the bytes
        // left, not adding to `at`, keeps a huge 64-bit size from overflowing.
        if (size < headerSize || size > payload.size() - at)
            invalid("盒子大小超出范围");
        const View whole = payload.subspan(at, std::size_t(size));
        children.push_back(Child{type, whole, whole.subspan(headerSize)});
        at += std::size_t(size);
    }
    return children;
}

// The first match wins, but the whole payload is parsed before the search, so a malformed later
// sibling still throws.
std::optional<Child> childOf(View payload, uint32_t type)
{
    for (const Child& child : childrenOf(payload))
        if (child.type == type)
            return child;
    return std::nullopt;
}

uint64_t sizeOf(int fd)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        systemFailure("读取录屏文件", errno);
    return uint64_t(info.st_size);
}

Bytes readAt(int fd, uint64_t offset, uint64_t size)
{
    Bytes data(static_cast<std::size_t>(size));
    std::size_t done = 0;
    // One pread may return less than asked, so the loop goes on from what has arrived.
    while (done < data.size()) {
        const ssize_t n = ::pread(fd, data.data() + done, data.size() - done, off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            systemFailure("读取录屏文件", errno);
        if (n == 0)
            invalid("文件比它的盒子短");
        done += std::size_t(n);
    }
    return data;
}

Bytes readIndexBox(int fd, const TopBox& box)
{
    if (box.size > kMostIndexBytes)
        invalid("文件索引大得不像录屏的索引");
    return readAt(fd, box.offset, box.size);
}

void writeAt(int fd, uint64_t offset, View data)
{
    // Logged before the first byte is overwritten; if the log refuses, it throws and the file is
    // untouched.
    if (activeLog)
        activeLog->keep(fd, offset, data.size());
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            systemFailure("写入文件索引", errno);
        done += std::size_t(n);
    }
}

void truncateTo(int fd, uint64_t size)
{
    const uint64_t now = sizeOf(fd);
    if (activeLog && now > size)
        activeLog->keep(fd, size, now - size);
    if (::ftruncate(fd, off_t(size)) != 0)
        systemFailure("修复录屏文件", errno);
}

// Logs nest: `outer_` takes the previous log before this one becomes active, so they must end in
// reverse order on the thread that made them.
UndoLog::UndoLog(int fd) : fd_(fd), size_(sizeOf(fd)), outer_(activeLog) { activeLog = this; }

UndoLog::~UndoLog() { activeLog = outer_; }

void UndoLog::keep(int fd, uint64_t offset, uint64_t size)
{
    if (fd != fd_)
        return;
    changed_ = true;
    if (offset >= size_)
        return;  // appended bytes go with the size
    // With an original size of 1000, a write of 300 bytes at 900 needs only 100 kept. If the file
    // has since been cut to 950, 50 of those can be read now; the other 50 were kept by the cut.
    const uint64_t length = std::min(size, size_ - offset);
    const uint64_t present = sizeOf(fd);
    if (offset >= present)
        return;  // cut off before, and kept then
    const uint64_t readable = std::min(length, present - offset);
    if (kept_ + readable > kMostIndexBytes)
        invalid("要改动的部分太大，无法保证失败时复原");
    kept_ += readable;
    regions_.push_back(Region{offset, readAt(fd, offset, readable)});
}

void UndoLog::restore()
{
    if (!changed_)
        return;  // not even its times touched
    activeLog = outer_;  // the restoring writes are not logged
    // Newest first, so that where regions overlap the oldest bytes land last: for a byte changed
    // from A to B to C, B is written back, then A.
    for (auto region = regions_.rbegin(); region != regions_.rend(); ++region)
        ::pwrite(fd_, region->bytes.data(), region->bytes.size(), off_t(region->offset));
    // The size comes after the bytes, dropping whatever was appended beyond the original end.
    if (::ftruncate(fd_, off_t(size_)) == 0)
        ::fdatasync(fd_);
    regions_.clear();
    activeLog = this;
}

// Also orders changes on disk: repairCutShort calls it so that the new index is stored before the
// old one is retyped.
void syncData(int fd)
{
    if (::fdatasync(fd) != 0)
        systemFailure("写入文件索引", errno);
}

void retype(int fd, uint64_t boxOffset, uint32_t type)
{
    const uint8_t name[4] = {uint8_t(type >> 24), uint8_t(type >> 16), uint8_t(type >> 8), uint8_t(type)};
    // The type follows the 32-bit size field, also in a box with a 64-bit size, which comes after
    // the type.
    writeAt(fd, boxOffset + 4, View(name, 4));
}

TopLevel scanTopLevel(int fd, uint64_t from, std::optional<uint64_t> to)
{
    TopLevel top;
    top.fileSize = sizeOf(fd);
    const uint64_t end = std::min(to.value_or(top.fileSize), top.fileSize);
    uint64_t at = from;
    while (end - at >= 8) {
        const Bytes head = readAt(fd, at, std::min<uint64_t>(16, end - at));
        Reader header(head);
        uint64_t size = header.u32();
        const uint32_t type = header.u32();
        uint32_t headerSize = 8;
        if (size == 1) {
            if (head.size() < 16)
                break;
            size = header.u64();
            headerSize = 16;
        } else if (size == 0) {
            size = end - at;
        }
        // Unlike in childrenOf, a box running past the end stops the scan without an error, as a
        // cut recording ends this way. In a file of 1000 bytes, a box at 600 claiming 500 leaves
        // `wholeEnd` at 600.
        if (size < headerSize || size > end - at)
            break;
        if (top.boxes.size() >= kMostTopBoxes)
            invalid("顶层盒子多得不像录屏");
        top.boxes.push_back(TopBox{type, at, size, headerSize});
        at += size;
    }
    top.wholeEnd = at;
    return top;
}

}  // namespace tarvo::ffmpeg::boxes
