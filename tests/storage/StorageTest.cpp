/*
 * Checks how a byte count becomes text and how the free bytes of a volume are read. The first part
 * is a table of values around the rounding and unit limits. The second compares the answer with a
 * tmpfs mounted at a known size, and skips where mounting is refused; a last test uses the
 * ordinary temporary folder and needs no special rights.
 */
#include "storage/DiskSpace.h"
#include "storage/FormatBytes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <sys/mount.h>

namespace tarvo {
namespace {

namespace fs = std::filesystem;

TEST(FormatBytes, DecimalUnitsWithDigitsPerUnit)
{
    struct Case {
        int64_t bytes;
        std::string text;
    };
    // kB has no decimals, MB one and GB two, and the unit is settled after rounding: 999,949,999
    // stays 999.9 MB, but 999,950,000 would become 1000.0 MB and so reads 1.00 GB. Negative sizes
    // mirror positive ones. The lowest int64_t is included because plain negation of it overflows.
    const std::vector<Case> cases = {
        {0, "0 kB"},
        {1, "1 kB"},  // a non-zero size never reads as nothing
        {499, "1 kB"},
        {999, "1 kB"},
        {1'000, "1 kB"},
        {1'499, "1 kB"},
        {1'500, "2 kB"},
        {999'499, "999 kB"},
        {999'500, "1.0 MB"},  // would round to 1000 kB: the next unit takes over
        {1'000'000, "1.0 MB"},
        {15'728'640, "15.7 MB"},
        {262'144'000, "262.1 MB"},
        {524'288'000, "524.3 MB"},
        {999'949'999, "999.9 MB"},
        {999'950'000, "1.00 GB"},
        {1'000'000'000, "1.00 GB"},
        {1'234'567'890, "1.23 GB"},
        {5'000'000'000'000, "5000.00 GB"},  // no larger unit is allowed
        {std::numeric_limits<int64_t>::max(), "9223372036.85 GB"},
        {-1, "-1 kB"},
        {-15'728'640, "-15.7 MB"},
        {-2'500'000'000, "-2.50 GB"},
        {std::numeric_limits<int64_t>::min(), "-9223372036.85 GB"},
    };
    for (const auto& [bytes, text] : cases) {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(formatBytes(bytes), text);
    }
}

// A fresh tmpfs of known size: its free space is known to the byte. Needs root.
class SizedVolume : public ::testing::Test {
protected:
    static constexpr int64_t kSize = 64 * 1024 * 1024;

    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "tarvo-volume-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        const std::string options = "size=" + std::to_string(kSize);
        // Skipping here keeps the test body from running, but TearDown still runs; mounted_ tells
        // it whether there is anything to unmount.
        if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) != 0)
            GTEST_SKIP() << "mounting a tmpfs needs root";
        mounted_ = true;
    }

    void TearDown() override
    {
        // The files vanish with the tmpfs, so a plain remove of the empty mount point is enough
        // once it is unmounted.
        if (mounted_)
            ::umount(dir_.c_str());
        std::error_code ignored;
        fs::remove(dir_, ignored);
    }

    fs::path dir_;
    bool mounted_ = false;
};

TEST_F(SizedVolume, AnswersTheFreeBytesOfTheVolumeHoldingThePath)
{
    // Exact equality holds only while the volume is still empty.
    EXPECT_EQ(availableDiskSpace(dir_), kSize);

    const fs::path folder = dir_ / "recordings";
    fs::create_directory(folder);
    {
        // The inner scope closes the stream, so buffered bytes reach the volume before it is
        // measured.
        std::ofstream file(folder / "movie.mp4", std::ios::binary);
        const std::string chunk(1024 * 1024, 'x');
        for (int i = 0; i < 16; ++i)
            file << chunk;
    }
    const auto free = availableDiskSpace(folder / "movie.mp4");
    ASSERT_TRUE(free.has_value());
    // 16 MiB written (plus a page or two of metadata) is gone from the volume.
    EXPECT_LE(*free, kSize - 16 * 1024 * 1024);
    // Together the bounds put the free space above 47 MiB and at most 48 MiB, leaving up to 1 MiB
    // for metadata.
    EXPECT_GT(*free, kSize - 17 * 1024 * 1024);
    EXPECT_EQ(availableDiskSpace(folder), free);
}

TEST(AvailableDiskSpace, ExistingFolderHasRoomAndMissingPathHasNoAnswer)
{
    const auto free = availableDiskSpace(fs::temp_directory_path());
    ASSERT_TRUE(free.has_value());
    EXPECT_GT(*free, 0);

    // A missing path gives no answer; the space of its nearest existing parent is not reported in
    // its place.
    EXPECT_EQ(availableDiskSpace(fs::temp_directory_path() / "tarvo-no-such-folder" / "deeper"), std::nullopt);
    EXPECT_EQ(availableDiskSpace(""), std::nullopt);
}

}  // namespace
}  // namespace tarvo
