#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace tarvo::test {

// A fresh tmpfs mounted at a folder (created) for as long as this lives: a small volume a test
// can fill. Needs the right to mount (root).
class TmpfsMount {
public:
    TmpfsMount(std::filesystem::path dir, const std::string& options, bool readOnly = false);
    // Detached, so files still open in it do not keep it mounted.
    ~TmpfsMount();
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

    // False where mounting is not allowed; why() says so.
    bool mounted() const { return mounted_; }
    std::string why() const { return why_; }
    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_;
    bool mounted_ = false;
    std::string why_;
};

// Fills the volume holding `dir` in one step, as another program writing a large file would:
// one allocated file `dir`/name that leaves `leaveBytes` free (0: nothing at all). False when
// it could not.
bool fillVolume(const std::filesystem::path& dir, uint64_t leaveBytes = 0, const std::string& name = "filler");

}  // namespace tarvo::test
