#pragma once

// Reading and writing ISO base media boxes (the MP4 and QuickTime structure) in a file open
// by descriptor: what the recording's finaliser needs, nothing codec-specific.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarvo::ffmpeg::boxes {

using Bytes = std::vector<uint8_t>;
using View = std::span<const uint8_t>;

constexpr uint32_t fourcc(const char (&name)[5])
{
    return uint32_t(uint8_t(name[0])) << 24 | uint32_t(uint8_t(name[1])) << 16 | uint32_t(uint8_t(name[2])) << 8 |
           uint32_t(uint8_t(name[3]));
}

// Throws a PlatformError saying that the file's structure is broken, and where.
[[noreturn]] void invalid(const std::string& what);
// Throws a PlatformError for a failed system call (Chinese for the common causes).
[[noreturn]] void systemFailure(const std::string& operation, int error);

// Big-endian fields of a box's payload, bounds-checked.
class Reader {
public:
    explicit Reader(View data) : data_(data) {}
    uint8_t u8() { return take(1)[0]; }
    uint32_t u32()
    {
        const auto b = take(4);
        return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    }
    uint64_t u64()
    {
        const uint64_t high = u32();
        return high << 32 | u32();
    }
    void skip(std::size_t n) { take(n); }
    std::size_t position() const { return position_; }

private:
    View take(std::size_t n)
    {
        if (n > data_.size() - position_)
            invalid("盒子内容被截断");
        const View part = data_.subspan(position_, n);
        position_ += n;
        return part;
    }
    View data_;
    std::size_t position_ = 0;
};

class Writer {
public:
    void u32(uint32_t v)
    {
        for (int shift = 24; shift >= 0; shift -= 8)
            out_.push_back(uint8_t(v >> shift));
    }
    void u64(uint64_t v)
    {
        u32(uint32_t(v >> 32));
        u32(uint32_t(v));
    }
    void bytes(View data) { out_.insert(out_.end(), data.begin(), data.end()); }
    std::size_t begin(uint32_t type)
    {
        const std::size_t at = out_.size();
        u32(0);
        u32(type);
        return at;
    }
    void end(std::size_t at)
    {
        const auto size = uint32_t(out_.size() - at);
        for (int i = 0; i < 4; ++i)
            out_[at + i] = uint8_t(size >> (24 - 8 * i));
    }
    Bytes& data() { return out_; }
    const Bytes& data() const { return out_; }

private:
    Bytes out_;
};

// One box inside a payload: all of it, and what follows its header.
struct Child {
    uint32_t type = 0;
    View whole;
    View payload;
};

std::vector<Child> childrenOf(View payload);
std::optional<Child> childOf(View payload, uint32_t type);

struct TopBox {
    uint32_t type = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
    uint32_t header = 8;
    uint64_t end() const { return offset + size; }
};

// The file's top-level boxes up to the first one that is cut off (whose start is `wholeEnd`).
struct TopLevel {
    std::vector<TopBox> boxes;
    uint64_t wholeEnd = 0;
    uint64_t fileSize = 0;
};

// The boxes one after the other in [from, to) (the whole file by default).
TopLevel scanTopLevel(int fd, uint64_t from = 0, std::optional<uint64_t> to = std::nullopt);

// Top-level boxes a recording of ours can have (two a second for weeks): a file listing more
// is refused before they fill the memory.
inline constexpr std::size_t kMostTopBoxes = std::size_t(1) << 22;
// The largest index box (`moov`, `moof`) read into memory: a recording's regular index for
// days of 60 fps with sound. A larger one is not ours.
inline constexpr uint64_t kMostIndexBytes = 256ull << 20;
// The whole top-level index box, refusing one larger than kMostIndexBytes.
Bytes readIndexBox(int fd, const TopBox& box);

uint64_t sizeOf(int fd);
// Exactly `size` bytes at `offset`; a file that ends before them is invalid.
Bytes readAt(int fd, uint64_t offset, uint64_t size);
void writeAt(int fd, uint64_t offset, View data);
// Cuts the file to `size` bytes.
void truncateTo(int fd, uint64_t size);
void syncData(int fd);
// Gives the box at `boxOffset` another type (4 bytes: one write that lands whole or not at all).
void retype(int fd, uint64_t boxOffset, uint32_t type);

// While it exists, every writeAt and truncateTo on its file keeps the bytes it changes, so
// that restore() can put the file back byte for byte: a repair that cannot finish leaves the
// file as it was. Bytes cut off are kept too, up to kMostIndexBytes (a longer cut is refused
// before anything changes).
class UndoLog {
public:
    explicit UndoLog(int fd);
    ~UndoLog();
    UndoLog(const UndoLog&) = delete;
    UndoLog& operator=(const UndoLog&) = delete;
    // Puts every changed byte back and the file's size; best effort (a failing disk may refuse).
    void restore();
    // Called by the writes.
    void keep(int fd, uint64_t offset, uint64_t size);

private:
    struct Region {
        uint64_t offset;
        Bytes bytes;
    };
    int fd_;
    uint64_t size_;
    uint64_t kept_ = 0;
    bool changed_ = false;
    std::vector<Region> regions_;
    UndoLog* outer_;
};

}  // namespace tarvo::ffmpeg::boxes
