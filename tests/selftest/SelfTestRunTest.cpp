// Runs the built application with "--self-test" as a user would, then reads the six movies with
// an independent tool (ffprobe, ffmpeg) rather than with our own reader.
#include "RunProcess.h"
#include "support/MovieFile.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <charconv>
#include <optional>
#include <string_view>
#include <utility>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using test::topLevelBoxes;
using test::Environment;
using test::linesOf;
using test::ProcessResult;
using test::runProcess;

// The path comes from a macro that the build has to define, so the tests run the real executable
// as a child process instead of linking its code.
const fs::path kApplication = TARVO_CAPTURE_EXE;

// Gives each test a folder of its own, which lives as long as the object and is removed with
// everything in it. Keep the object alive until the last check that reads files from it.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp replaces the six X characters in place, so it needs a writable string that ends
        // with them, and the same string then holds the real name.
        std::string pattern = (fs::temp_directory_path() / "tarvo-selftest-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir()
    {
        // The overload with an error code keeps remove_all from throwing out of the destructor. A
        // folder that can't be removed is left behind without failing the test.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The environment with neither test folder variable, as a user's shell usually has it.
Environment cleanEnvironment()
{
    // The child inherits this process's environment, so a value set on the developer's machine
    // would otherwise decide where the movies go. Each test adds its own variables on top of this.
    Environment env;
    env.unset("TARVOCAPTURE_TEST_DIR").unset("LUMVIK_TEST_DIR");
    return env;
}

void writeFile(const fs::path& file)
{
    // Creating a folder below a regular file fails even for root, which a folder with its write
    // permission taken away would not guarantee.
    std::ofstream(file) << "not a folder\n";
}

bool hasLineStartingWith(const std::string& text, const std::string& prefix)
{
    for (const auto& line : linesOf(text)) {
        // Searching backwards from position 0 can match only at position 0, so this is a "starts
        // with" test that does not scan the rest of the line.
        if (line.rfind(prefix, 0) == 0)
            return true;
    }
    return false;
}

// --- what an independent reader sees in the files -------------------------------------------

QJsonObject probe(const fs::path& file, const std::vector<std::string>& extra = {})
{
    // With only errors logged, stderr holds nothing but problems, which become the failure
    // message, and stdout is pure JSON. Output that does not parse gives an empty object, so later
    // lookups yield empty values or zeros instead of crashing.
    std::vector<std::string> args{"-v", "error"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"-of", "json", file.string()});
    const ProcessResult result = runProcess("ffprobe", args);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    return QJsonDocument::fromJson(QByteArray::fromStdString(result.out)).object();
}

std::vector<QJsonObject> streamsOfType(const QJsonObject& probed, const QString& type)
{
    std::vector<QJsonObject> found;
    // Goes by the codec_type of each stream, so the probe must have been made with -show_streams;
    // without it the list is empty.
    for (const auto& stream : probed["streams"].toArray()) {
        if (stream.toObject()["codec_type"].toString() == type)
            found.push_back(stream.toObject());
    }
    return found;
}

std::ptrdiff_t positionOf(const std::vector<std::string>& boxes, const std::string& name)
{
    // Gives the index of the first box of that name, or -1. Callers must rule out -1 before
    // comparing two positions, because -1 sorts before every real index.
    const auto found = std::find(boxes.begin(), boxes.end(), name);
    return found == boxes.end() ? -1 : found - boxes.begin();
}

// The decoded last picture as BGRA bytes.
std::vector<uint8_t> lastPicture(const fs::path& file, const fs::path& scratch)
{
    const fs::path raw = scratch / "frames.bgra";
    // The rawvideo format writes the decoded pictures back to back with no headers, so the last
    // picture is simply the last 640 * 360 * 4 = 921600 bytes of the output.
    const ProcessResult result = runProcess(
        "ffmpeg", {"-v", "error", "-y", "-i", file.string(), "-map", "0:v:0", "-f", "rawvideo", "-pix_fmt", "bgra",
                   raw.string()});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    constexpr std::size_t kPictureBytes = 640 * 360 * 4;
    // Opening at the end makes tellg() report the file's size.
    std::ifstream in(raw, std::ios::binary | std::ios::ate);
    const auto total = static_cast<std::size_t>(in.tellg());
    // Less than one whole picture means nothing usable was decoded. The empty result is for the
    // caller to check before it indexes any pixel.
    if (total < kPictureBytes)
        return {};
    std::vector<uint8_t> picture(kPictureBytes);
    in.seekg(static_cast<std::streamoff>(total - kPictureBytes));
    in.read(reinterpret_cast<char*>(picture.data()), static_cast<std::streamsize>(picture.size()));
    return picture;
}

// Mean distance of the picture's blue ramp from that of synthetic frame `frame`, over a band
// of rows and columns away from the picture's edges.
double blueRampError(const std::vector<uint8_t>& picture, int frame)
{
    // Averages over 8 rows of 120 columns, 960 pixels, so that coding noise in single pixels evens
    // out.
    double sum = 0;
    int count = 0;
    for (int y = 96; y < 104; ++y) {
        for (int x = 8; x < 128; ++x) {
            // Blue rises by 1 per column and by 4 per frame, modulo 256. Frame 29 expects 124 at
            // column 8 and 243 at column 127, so its ramp does not wrap inside the band.
            const int expected = (4 * frame + x) % 256;
            // Four bytes per pixel in BGRA order put blue at offset 0 of each pixel.
            sum += std::abs(int{picture[(static_cast<std::size_t>(y) * 640 + x) * 4]} - expected);
            ++count;
        }
    }
    return sum / count;
}

// What differs from movie to movie. The values shared by all six, such as size, duration and
// colour tags, are written directly in checkMovie.
struct MovieFacts {
    std::string file;
    std::string codec;
    std::string profile;  // empty: not checked
    std::string tag;      // empty: not checked
    std::string pixelFormat;
    bool audio;
    bool indexFirst;
};

// The order matters: the test matches entry i with line i of the application's output. An entry
// added here also shifts the three closing lines, which are read at fixed indexes.
const std::vector<MovieFacts> kMovies = {
    {"超清-false.mp4", "hevc", "", "hvc1", "", false, true},
    {"超清-true.mp4", "hevc", "", "hvc1", "", true, true},
    {"兼容-false.mp4", "h264", "High", "", "", false, true},
    {"兼容-true.mp4", "h264", "High", "", "", true, true},
    {"剪辑母版-false.mov", "prores", "Standard", "apcn", "yuv422p10le", false, false},
    {"剪辑母版-true.mov", "prores", "Standard", "apcn", "yuv422p10le", true, false},
};

// A failed ASSERT returns from this function only, so the caller still goes on to the next movie.
// With frameDropped set, the checks on the last picture are left out, since frame 29 may be the
// one that is missing.
void checkMovie(const MovieFacts& facts, const fs::path& folder, bool frameDropped)
{
    SCOPED_TRACE(facts.file);
    const fs::path file = folder / facts.file;
    ASSERT_TRUE(fs::exists(file));

    const QJsonObject probed = probe(file, {"-show_streams", "-show_format"});
    // ffprobe writes durations as JSON strings, hence the detour through toString(). The tolerance
    // of 0.5 ms is far below one frame at 30 fps (33.3 ms), so a movie one frame too long or short
    // fails.
    EXPECT_NEAR(probed["format"].toObject()["duration"].toString().toDouble(), 2.0, 0.0005);

    const auto videos = streamsOfType(probed, "video");
    ASSERT_EQ(videos.size(), 1u);
    const QJsonObject& v = videos.front();
    EXPECT_EQ(v["codec_name"].toString().toStdString(), facts.codec);
    if (!facts.profile.empty()) {
        EXPECT_EQ(v["profile"].toString().toStdString(), facts.profile);
    }
    if (!facts.tag.empty()) {
        EXPECT_EQ(v["codec_tag_string"].toString().toStdString(), facts.tag);
    }
    if (!facts.pixelFormat.empty()) {
        EXPECT_EQ(v["pix_fmt"].toString().toStdString(), facts.pixelFormat);
    }
    EXPECT_EQ(v["width"].toInt(), 640);
    EXPECT_EQ(v["height"].toInt(), 360);
    // The default of -1 makes a missing field fail; the usual default of 0 would pass as "no
    // B-frames".
    EXPECT_EQ(v["has_b_frames"].toInt(-1), 0);
    EXPECT_EQ(v["color_primaries"].toString().toStdString(), "bt709");
    EXPECT_EQ(v["color_transfer"].toString().toStdString(), "bt709");
    EXPECT_EQ(v["color_space"].toString().toStdString(), "bt709");
    EXPECT_EQ(v["color_range"].toString().toStdString(), "tv");
    EXPECT_NEAR(v["duration"].toString().toDouble(), 2.0, 0.0005);

    const auto audios = streamsOfType(probed, "audio");
    // The count is exact both ways: a movie without audio must not carry an empty audio track
    // either. The ASSERT also guards the front() below.
    ASSERT_EQ(audios.size(), facts.audio ? 1u : 0u);
    if (facts.audio) {
        const QJsonObject& a = audios.front();
        EXPECT_EQ(a["codec_name"].toString().toStdString(), "aac");
        EXPECT_EQ(a["profile"].toString().toStdString(), "LC");
        EXPECT_EQ(a["sample_rate"].toString().toStdString(), "48000");
        EXPECT_EQ(a["channels"].toInt(), 2);
    }

    const auto boxes = topLevelBoxes(file);
    const auto moov = positionOf(boxes, "moov");
    const auto mdat = positionOf(boxes, "mdat");
    // Without these two checks a missing moov, at -1, would pass as coming before mdat.
    ASSERT_GE(moov, 0);
    ASSERT_GE(mdat, 0);
    if (facts.indexFirst) {
        EXPECT_LT(moov, mdat) << "the index must come before the media data for network playback";
    } else {
        EXPECT_GT(moov, mdat);
    }

    // The last picture starts at 29/30 s and is shown until the end time, 2.0 s.
    const QJsonObject packets =
        probe(file, {"-select_streams", "v:0", "-show_entries", "packet=pts,duration:stream=time_base"});
    const QJsonArray list = packets["packets"].toArray();
    ASSERT_FALSE(list.isEmpty());
    const QStringList timeBase = packets["streams"].toArray().first().toObject()["time_base"].toString().split('/');
    ASSERT_EQ(timeBase.size(), 2);
    // Looks for the highest pts instead of taking the last packet listed, so the result does not
    // depend on packet order.
    int64_t lastPts = -1;
    int64_t lastEnd = -1;
    for (const auto& packet : list) {
        const auto pts = packet.toObject()["pts"].toInteger();
        if (pts > lastPts) {
            lastPts = pts;
            lastEnd = pts + packet.toObject()["duration"].toInteger();
        }
    }
    // The time base is a fraction such as 1/600. Cross-multiplying keeps the comparisons below in
    // whole numbers, free of rounding: at 1/600 the last packet must end at 1200, since 1200 * 1 =
    // 2 * 600.
    const int64_t num = timeBase[0].toLongLong();
    const int64_t den = timeBase[1].toLongLong();
    EXPECT_EQ(lastEnd * num, 2 * den) << "last picture must last until 2.0 s";
    if (!frameDropped) {
        // At a constant frame rate the last slot, 59/30 s, repeats frame 29.
        const int64_t lastSlot = facts.codec == "prores" ? 59 : 29;
        // At a time base of 1/600, slot 29 starts at 580 (580 * 30 = 29 * 600) and slot 59 at
        // 1180.
        EXPECT_EQ(lastPts * num * 30, lastSlot * den) << "last picture starts at " << lastSlot << "/30 s";
        const TempDir scratch;
        const auto picture = lastPicture(file, scratch.path());
        ASSERT_FALSE(picture.empty());
        // The ramp repeats every 64 frames: of those, frame 29 must match best.
        int closest = 0;
        for (int frame = 1; frame < 64; ++frame) {
            if (blueRampError(picture, frame) < blueRampError(picture, closest))
                closest = frame;
        }
        EXPECT_EQ(closest, 29) << "the last picture is frame 29";
        // One frame off shifts the ramp by 4, so a mean error under 2.5 leaves room for lossy
        // coding but not for a neighbouring frame.
        EXPECT_LT(blueRampError(picture, 29), 2.5);
    }
}

// The two counts of "<head><frames>, dropped=<dropped>", when the line has that form.
std::optional<std::pair<int, int>> countsAfter(const std::string& line, const std::string& head)
{
    // Returns nothing on any mismatch, so that the caller can print the whole line. After the
    // head, "29, dropped=1" gives {29, 1}.
    if (line.rfind(head, 0) != 0)
        return std::nullopt;
    const char* p = line.data() + head.size();
    const char* end = line.data() + line.size();
    int frames = 0;
    int dropped = 0;
    // from_chars stops at the first character that is not part of the number and leaves ptr there,
    // which is where the middle text has to begin.
    auto parsed = std::from_chars(p, end, frames);
    const std::string_view middle = ", dropped=";
    if (parsed.ec != std::errc{} || std::string_view(parsed.ptr, static_cast<std::size_t>(end - parsed.ptr)).rfind(middle, 0) != 0)
        return std::nullopt;
    // Skipping the middle text stays within the line because the check above has just found it at
    // this spot.
    parsed = std::from_chars(parsed.ptr + middle.size(), end, dropped);
    // The second number must reach the end of the line, so "29, dropped=1 more" is rejected.
    if (parsed.ec != std::errc{} || parsed.ptr != end)
        return std::nullopt;
    return std::pair{frames, dropped};
}

// "<number> kB", "<number> MB" or "<number> GB".
bool isByteText(const std::string& text)
{
    const auto space = text.find(' ');
    if (space == std::string::npos || space == 0)
        return false;
    const std::string unit = text.substr(space + 1);
    // The first character that is neither digit nor dot must be the space itself. In "412.5 GB"
    // both are at index 5; in "12a GB" the letter comes first, at 2, and the text is refused.
    return text.find_first_not_of("0123456789.") == space && (unit == "kB" || unit == "MB" || unit == "GB");
}

// One run does everything the user-visible checks need: writing six real movies takes a while.
TEST(SelfTest, WritesSixMoviesThatIndependentToolsReadAndPasses)
{
    const TempDir dir;
    writeFile(dir.path() / "file");
    Environment env = cleanEnvironment();
    env.set("TARVOCAPTURE_TEST_DIR", dir.path().string());
    // The second variable names an impossible folder: the first one must win.
    env.set("LUMVIK_TEST_DIR", (dir.path() / "file" / "lumvik").string());
    // No display at all: the application must fall back to the offscreen platform.
    env.unset("DISPLAY").unset("WAYLAND_DISPLAY").unset("QT_QPA_PLATFORM");

    // The unrelated argument in front shows that the option is found in any position, not just the
    // first.
    const ProcessResult run = runProcess(kApplication, {"--unrelated", "--self-test"}, env);
    ASSERT_EQ(run.exitStatus, 0) << "stdout:\n" << run.out << "\nstderr:\n" << run.err;
    EXPECT_FALSE(hasLineStartingWith(run.err, "SELF TEST FAILED: ")) << run.err;

    const fs::path folder = dir.path() / "encoder-tests";
    const auto lines = linesOf(run.out);
    // Six movie lines plus three closing ones. This must be an ASSERT, as the code below indexes
    // lines up to 8.
    ASSERT_EQ(lines.size(), kMovies.size() + 3) << run.out;
    bool anyDropped = false;
    for (std::size_t i = 0; i < kMovies.size(); ++i) {
        const MovieFacts& facts = kMovies[i];
        // The head spells out size, length and audio, so those are checked by the match itself and
        // only the two counts remain to be parsed.
        const auto counts = countsAfter(lines[i], "PASS " + facts.file + ": (640.0, 360.0), 2.0s, audio="
                                                       + (facts.audio ? "1" : "0") + ", frames=");
        ASSERT_TRUE(counts.has_value()) << lines[i];
        const auto [frames, dropped] = *counts;
        if (facts.codec == "prores") {
            // A constant frame rate: a picture in every frame slot of the 2 s at 30 fps, a dropped
            // frame's slot holding the picture before it.
            EXPECT_EQ(frames, 60) << lines[i];
        } else {
            // Drops are tolerated on a busy machine, but at least half of the 30 frames must have
            // been written.
            EXPECT_GE(frames, 15) << lines[i];
            EXPECT_EQ(frames + dropped, 30) << "every frame is either in the file or counted as dropped: " << lines[i];
        }
        anyDropped = anyDropped || dropped > 0;
        checkMovie(facts, folder, dropped > 0);
    }
    EXPECT_EQ(lines[6], "PASS empty stream reports failure");
    const std::string diskHead = "PASS disk helper: formatted=15.7 MB, free=";
    // Free space differs from machine to machine, so only its form is checked. The prefix test
    // must come first: substr() throws when the line is shorter than the head.
    EXPECT_TRUE(lines[7].rfind(diskHead, 0) == 0 && isByteText(lines[7].substr(diskHead.size()))) << lines[7];
    EXPECT_EQ(lines[8], "SELF TEST PASSED: " + folder.string());
    if (anyDropped)
        std::cerr << "note: the writer dropped frames in this run\n";
}

// Runs that end before any movie is written: the folder cannot be made.
TEST(SelfTest, TestFolderComesFromTheEnvironmentAndAnUnusableOneFails)
{
    const TempDir dir;
    const fs::path file = dir.path() / "file";
    writeFile(file);
    const fs::path tmpWithFile = dir.path() / "tmp";
    fs::create_directory(tmpWithFile);
    writeFile(tmpWithFile / "encoder-tests");  // the temporary folder's test folder is taken by a file

    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> set;
        std::vector<std::string> unset;
        std::string named;  // the folder the failure line must name
    };
    const std::vector<Case> cases = {
        {"first variable under a regular file", {{"TARVOCAPTURE_TEST_DIR", (file / "x").string()}}, {},
         (file / "x" / "encoder-tests").string()},
        {"first variable wins over a usable second",
         {{"TARVOCAPTURE_TEST_DIR", (file / "x").string()}, {"LUMVIK_TEST_DIR", dir.path().string()}}, {},
         (file / "x" / "encoder-tests").string()},
        {"second variable when the first is unset", {{"LUMVIK_TEST_DIR", (file / "y").string()}}, {},
         (file / "y" / "encoder-tests").string()},
        {"temporary folder when neither is set", {{"TMPDIR", tmpWithFile.string()}}, {},
         (tmpWithFile / "encoder-tests").string()},
        {"an X server that cannot be reached falls back to offscreen",
         {{"TARVOCAPTURE_TEST_DIR", (file / "z").string()}, {"DISPLAY", ":9999"}}, {"QT_QPA_PLATFORM"},
         (file / "z" / "encoder-tests").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so that no variable carries over from the one before.
        Environment env = cleanEnvironment();
        for (const auto& [name, value] : c.set)
            env.set(name, value);
        for (const auto& name : c.unset)
            env.unset(name);
        const ProcessResult run = runProcess(kApplication, {"--self-test"}, env);
        EXPECT_EQ(run.exitStatus, 1) << run.err;
        // Stays false when no failure line appears at all, so a silent failure is caught as well
        // as one that names the wrong folder.
        bool named = false;
        for (const auto& line : linesOf(run.err)) {
            if (line.rfind("SELF TEST FAILED: ", 0) == 0)
                named = line.find(c.named) != std::string::npos;
        }
        EXPECT_TRUE(named) << "stderr:\n" << run.err;
        EXPECT_EQ(run.out.find("SELF TEST PASSED"), std::string::npos) << run.out;
    }
}

TEST(SelfTest, OnlyTheWholeArgumentStartsIt)
{
    const TempDir dir;
    Environment env = cleanEnvironment();
    // This folder is usable on purpose: if one of the arguments did start the self-test,
    // encoder-tests would appear in it and the last check would fail.
    env.set("TARVOCAPTURE_TEST_DIR", dir.path().string());
    // The first two begin with the real option, which catches a match by prefix; the other two
    // differ only in their dashes.
    for (const std::string argument : {"--self-test=1", "--self-testing", "-self-test", "self-test"}) {
        SCOPED_TRACE(argument);
        // Anything else is an unknown option or command: the usage, status 2, and no window.
        const ProcessResult run =
            runProcess("timeout", {"--preserve-status", "-s", "TERM", "4", kApplication.string(), argument}, env);
        // If the application stayed open, timeout would end it after 4 s. timeout's own failures
        // use other statuses, so a 2 comes from the application.
        EXPECT_EQ(run.exitStatus, 2) << run.err;
        EXPECT_EQ(run.out.find("PASS"), std::string::npos) << run.out;
        EXPECT_FALSE(fs::exists(dir.path() / "encoder-tests"));
    }
}

}  // namespace
}  // namespace tarvo
