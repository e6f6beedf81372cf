/*
 * Examines a recorded movie from two sides: ffmpeg and ffprobe run as child processes to judge
 * decoding and length, and a walk over the box headers gives the layout. The layout checks use the
 * names and positions from that walk and do not look inside a box. No state is kept between calls,
 * so a test may use the helpers in whatever order it likes.
 */
#include "encoding/PlayableFile.h"

#include "selftest/RunProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace fs = std::filesystem;

namespace tarvo::test {

namespace {

bool has(const std::vector<std::string>& boxes, const std::string& type)
{
    return std::find(boxes.begin(), boxes.end(), type) != boxes.end();
}

}  // namespace

std::vector<std::string> topLevelBoxes(const fs::path& file)
{
    std::vector<std::string> types;
    std::ifstream in(file, std::ios::binary);
    const auto size = fs::file_size(file);
    uint64_t at = 0;
    while (at + 8 <= size) {
        in.seekg(std::streamoff(at));
        unsigned char head[16] = {};
        // Near the end fewer than 16 bytes may be left, which fails the stream. The zeroed buffer
        // stays readable, and no further read follows, since after this box under 8 bytes remain.
        in.read(reinterpret_cast<char*>(head), 16);
        uint64_t boxSize = uint64_t(head[0]) << 24 | uint64_t(head[1]) << 16 | uint64_t(head[2]) << 8 | head[3];
        // Size 1 means the real size follows the type as a 64-bit number.
        if (boxSize == 1) {
            boxSize = 0;
            for (int i = 8; i < 16; ++i)
                boxSize = boxSize << 8 | head[i];
        }
        // A size below 8 cannot cover its own header, and 0 would hold the loop in place.
        if (boxSize < 8 || at + boxSize > size)
            break;
        types.emplace_back(reinterpret_cast<char*>(head + 4), 4);
        at += boxSize;
    }
    return types;
}

void expectPlays(const fs::path& file)
{
    // Pictures keep their own times, in the file's own units: converted to a constant rate, a
    // variable-rate file's close pictures would round onto one time and the null output would
    // complain about times the file does not have.
    const auto decoded = runProcess("ffmpeg", {"-v", "error", "-i", file.string(), "-fps_mode", "passthrough",
                                               "-enc_time_base", "-1", "-f", "null", "-"});
    EXPECT_EQ(decoded.exitStatus, 0) << decoded.err;
    // ffmpeg can complain about damage and still exit with 0, so its error output has to be empty
    // too.
    EXPECT_EQ(decoded.err, "") << "decoding " << file;
}

double durationOf(const fs::path& file)
{
    const auto probed = runProcess("ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of",
                                               "default=noprint_wrappers=1:nokey=1", file.string()});
    EXPECT_EQ(probed.exitStatus, 0) << probed.err;
    try {
        return std::stod(probed.out);
    } catch (const std::exception&) {
        return 0;
    }
}

void expectRegular(const fs::path& file, Quality quality, bool indexFirstPossible)
{
    const auto boxes = topLevelBoxes(file);
    EXPECT_FALSE(has(boxes, "moof")) << "fragment headers left in " << file;
    // A failure here leaves just this function; the calling test runs on.
    ASSERT_EQ(std::count(boxes.begin(), boxes.end(), "moov"), 1);
    const auto moov = std::find(boxes.begin(), boxes.end(), "moov") - boxes.begin();
    const auto mdat = std::find(boxes.begin(), boxes.end(), "mdat") - boxes.begin();
    if (quality.optimizesForNetworkUse() && indexFirstPossible) {
        EXPECT_LT(moov, mdat) << "index first for network playback";
    }
}

bool isFragmented(const fs::path& file)
{
    return has(topLevelBoxes(file), "moof");
}

}  // namespace tarvo::test
