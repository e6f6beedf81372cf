/*
 * Finds the boxes in a movie file held as a string and rewrites their big-endian size fields in
 * place. A recursive walk turns the bytes into offsets and sizes, which the lookup and the
 * insertion both use. Those offsets describe the bytes as they were when walked, so look boxes up
 * again after an insertion.
 */
#include "moviefile/MovieBoxes.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace tarvo::test {

namespace {

bool isContainer(uint32_t type)
{
    // A type missing from this list, such as stsd, is still found, but its payload is not
    // searched.
    for (const uint32_t c : {boxType("moov"), boxType("trak"), boxType("mdia"), boxType("minf"), boxType("stbl"),
                             boxType("edts"), boxType("mvex"), boxType("moof"), boxType("traf"), boxType("dinf")})
        if (type == c)
            return true;
    return false;
}

// The boxes one after the other in [from, to), and inside the containers among them.
void walk(const FileBytes& bytes, std::size_t from, std::size_t to, std::vector<BoxAt>& all)
{
    std::size_t at = from;
    // `at` never passes `to`, so the unsigned difference cannot wrap.
    while (to - at >= 8) {
        uint64_t size = be32At(bytes, at);
        std::size_t header = 8;
        if (size == 1 && to - at >= 16) {
            size = uint64_t(be32At(bytes, at + 8)) << 32 | be32At(bytes, at + 12);
            header = 16;
        } else if (size == 0) {
            // Size 0 means the box runs to the end of the enclosing range.
            size = to - at;
        }
        // A size below the header would stall or misplace the walk, and one past the range would
        // read outside it. Boxes already found are kept.
        if (size < header || size > to - at)
            return;
        const BoxAt box{be32At(bytes, at + 4), at, std::size_t(size), header};
        all.push_back(box);
        if (isContainer(box.type))
            walk(bytes, box.payload(), box.end(), all);
        at += std::size_t(size);
    }
}

std::vector<BoxAt> allBoxes(const FileBytes& bytes)
{
    std::vector<BoxAt> all;
    walk(bytes, 0, bytes.size(), all);
    return all;
}

}  // namespace

// Unchecked: four bytes must exist from `at` on.
uint32_t be32At(const FileBytes& bytes, std::size_t at)
{
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data()) + at;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void put32(FileBytes& bytes, std::size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = char(value >> (24 - 8 * i));
}

void put64(FileBytes& bytes, std::size_t at, uint64_t value)
{
    put32(bytes, at, uint32_t(value >> 32));
    put32(bytes, at + 4, uint32_t(value));
}

FileBytes be32(uint32_t value)
{
    FileBytes out(4, '\0');
    put32(out, 0, value);
    return out;
}

FileBytes boxOf(const char (&type)[5], const FileBytes& payload)
{
    // A 4-byte payload gives size 12; the type's terminating null is left out.
    return be32(uint32_t(8 + payload.size())) + std::string(type, 4) + payload;
}

std::vector<BoxAt> boxesOf(const FileBytes& bytes, uint32_t type)
{
    std::vector<BoxAt> found;
    for (const BoxAt& box : allBoxes(bytes))
        if (box.type == type)
            found.push_back(box);
    return found;
}

void resize(FileBytes& bytes, const BoxAt& box, uint64_t size)
{
    if (box.header == 16)
        put64(bytes, box.at + 8, size);
    else
        put32(bytes, box.at, uint32_t(size));
}

void insertGrowing(FileBytes& bytes, const BoxAt& parent, std::size_t at, const FileBytes& data)
{
    // Gathered before the insertion, while the sizes still parse. These boxes start no later than
    // the parent, so inserting inside it leaves their headers where they were.
    std::vector<BoxAt> around;
    for (const BoxAt& box : allBoxes(bytes))
        if (box.at <= parent.at && parent.end() <= box.end() && (box.at < parent.at || box.type == parent.type))
            around.push_back(box);
    bytes.insert(at, data);
    for (const BoxAt& box : around)
        resize(bytes, box, box.size + data.size());
}

FileBytes readBytes(const std::string& path)
{
    // A file that cannot be opened reads as empty.
    std::ifstream in(path, std::ios::binary);
    return FileBytes(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const std::string& path, const FileBytes& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace tarvo::test
