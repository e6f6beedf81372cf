#pragma once

// Editing a movie file's boxes in memory, to make damaged and hostile files from good ones.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::test {

using FileBytes = std::string;

struct BoxAt {
    uint32_t type = 0;
    std::size_t at = 0;
    std::size_t size = 0;
    std::size_t header = 8;
    std::size_t payload() const { return at + header; }
    std::size_t end() const { return at + size; }
};

constexpr uint32_t boxType(const char* name)
{
    return uint32_t(uint8_t(name[0])) << 24 | uint32_t(uint8_t(name[1])) << 16 | uint32_t(uint8_t(name[2])) << 8 |
           uint32_t(uint8_t(name[3]));
}

uint32_t be32At(const FileBytes& bytes, std::size_t at);
void put32(FileBytes& bytes, std::size_t at, uint32_t value);
void put64(FileBytes& bytes, std::size_t at, uint64_t value);
FileBytes be32(uint32_t value);
// A box of `type` holding `payload`.
FileBytes boxOf(const char (&type)[5], const FileBytes& payload);

// Every box of `type`, the containers (moov, trak, moof, ...) searched through, in file order.
std::vector<BoxAt> boxesOf(const FileBytes& bytes, uint32_t type);
// Inserts `data` at `at` inside `parent`, which grows by its size, as every box around it does.
void insertGrowing(FileBytes& bytes, const BoxAt& parent, std::size_t at, const FileBytes& data);
// Sets the size field of `box`.
void resize(FileBytes& bytes, const BoxAt& box, uint64_t size);

FileBytes readBytes(const std::string& path);
void writeBytes(const std::string& path, const FileBytes& bytes);

}  // namespace tarvo::test
