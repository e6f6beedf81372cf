// Damaged and hostile files through `tarvo-capture repair`, as a user meets them: each one made
// by hand from a recording of the seed corpus (or from nothing), and every regression file the
// mutation run found. Each must end in a refusal that names the file and leaves it byte for
// byte as it was, or in a repair that plays; never a signal, a hang, or memory out of
// proportion to the file.
#include "moviefile/RepairRun.h"

#include "support/MovieFile.h"
#include "platform/RecordingRepair.h"
#include "moviefile/MovieBoxes.h"
#include "platform/ffmpeg/FFmpegRepair.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace tarvo::test {
namespace {

enum class Expect { refused, repaired };

struct HostileCase {
    std::string name;
    std::string seed;  // "unfinished" or "finished"
    Expect expect;
    bool everyPreset;  // else the presets take turns over the cases
    // Damages the seed's bytes; false when the seed has nothing to damage so.
    std::function<bool(FileBytes&)> damage;
};

// The first box of `type` inside the first box of `within`.
std::optional<BoxAt> firstIn(const FileBytes& bytes, const char (&type)[5], const char (&within)[5], int nth = 0)
{
    const auto outer = boxesOf(bytes, boxType(within));
    if (outer.size() <= std::size_t(nth))
        return std::nullopt;
    for (const BoxAt& box : boxesOf(bytes, boxType(type)))
        if (box.at >= outer[nth].payload() && box.end() <= outer[nth].end())
            return box;
    return std::nullopt;
}

// A copy of the first `type` box inserted into the initial index right after its mvhd.
std::function<bool(FileBytes&)> beforeTheFirstTrack(const char (&type)[5])
{
    return [type](FileBytes& bytes) {
        const auto box = firstIn(bytes, type, "moov");
        const auto mvhd = firstIn(bytes, "mvhd", "moov");
        const auto moov = boxesOf(bytes, boxType("moov"));
        if (!mvhd || moov.empty())
            return false;
        const FileBytes copy = box ? bytes.substr(box->at, box->size)
                                   : boxOf("edts", boxOf("elst", be32(0) + be32(1) + be32(1000) + be32(0) +
                                                                     be32(0x10000)));
        insertGrowing(bytes, moov.front(), mvhd->end(), copy);
        return true;
    };
}

// The timescale of the mdhd of the track whose handler is `handler`.
std::function<bool(FileBytes&)> timescaleZero(const char (&handler)[5])
{
    return [handler](FileBytes& bytes) {
        for (const BoxAt& hdlr : boxesOf(bytes, boxType("hdlr")))
            if (be32At(bytes, hdlr.payload() + 8) == boxType(handler))
                for (const BoxAt& mdhd : boxesOf(bytes, boxType("mdhd")))
                    if (mdhd.end() <= hdlr.at && hdlr.at - mdhd.end() < 64) {
                        const bool wide = bytes[mdhd.payload()] == 1;
                        put32(bytes, mdhd.payload() + (wide ? 20 : 12), 0);
                        return true;
                    }
        return false;
    };
}

const std::vector<HostileCase>& hostileCases()
{
    static const std::vector<HostileCase> cases = {
        {"tkhd before the first trak", "unfinished", Expect::refused, false, beforeTheFirstTrack("tkhd")},
        {"mdhd before the first trak", "unfinished", Expect::refused, false, beforeTheFirstTrack("mdhd")},
        {"stbl before the first trak", "unfinished", Expect::refused, false, beforeTheFirstTrack("stbl")},
        {"edts before the first trak", "unfinished", Expect::refused, false, beforeTheFirstTrack("edts")},
        {"trak in trak", "unfinished", Expect::refused, false,
         [](FileBytes& bytes) {
             const auto traks = boxesOf(bytes, boxType("trak"));
             if (traks.empty())
                 return false;
             // Inside the first track, after its last box.
             insertGrowing(bytes, traks[0], traks[0].end(), bytes.substr(traks[0].at, traks[0].size));
             return true;
         }},
        {"mvhd swallowing its neighbour", "unfinished", Expect::refused, false,
         [](FileBytes& bytes) {
             const auto mvhd = firstIn(bytes, "mvhd", "moov");
             const auto trak = firstIn(bytes, "trak", "moov");
             if (!mvhd || !trak)
                 return false;
             resize(bytes, *mvhd, mvhd->size + trak->size);
             return true;
         }},
        {"mdhd timescale 0 (sound)", "unfinished", Expect::refused, false, timescaleZero("soun")},
        {"mdhd timescale 0 (picture)", "unfinished", Expect::refused, false, timescaleZero("vide")},
        {"100,000 nested minf", "unfinished", Expect::refused, false,
         [](FileBytes& bytes) {
             const auto minf = firstIn(bytes, "minf", "trak");
             if (!minf)
                 return false;
             constexpr std::size_t kLevels = 100'000;
             FileBytes nested;
             nested.reserve(kLevels * 8);
             for (std::size_t level = 0; level < kLevels; ++level)
                 nested += be32(uint32_t(8 * (kLevels - level))) + "minf";
             insertGrowing(bytes, *minf, minf->payload(), nested);
             return true;
         }},
        {"the marker's \"reached\" set high", "unfinished", Expect::repaired, true,
         [](FileBytes& bytes) {
             const auto ftyp = boxesOf(bytes, boxType("ftyp"));
             if (ftyp.empty())
                 return false;
             put64(bytes, ftyp[0].end() + 16 + 23, uint64_t(1) << 62);
             return true;
         }},
        {"tfdt 2^64-1", "unfinished", Expect::refused, false,
         [](FileBytes& bytes) {
             const auto tfdts = boxesOf(bytes, boxType("tfdt"));
             if (tfdts.size() < 3)
                 return false;
             const BoxAt& tfdt = tfdts[2];  // the second fragment's first track
             if (bytes[tfdt.payload()] == 1)
                 put64(bytes, tfdt.payload() + 4, UINT64_MAX);
             else
                 put32(bytes, tfdt.payload() + 4, UINT32_MAX);
             return true;
         }},
        {"sample duration 0xFFFFFFFF", "unfinished", Expect::refused, false,
         [](FileBytes& bytes) {
             // The first fragment's picture track: its default duration, or its first sample's.
             const auto tfhd = firstIn(bytes, "tfhd", "moof");
             const auto trun = firstIn(bytes, "trun", "moof");
             if (!tfhd || !trun)
                 return false;
             const uint32_t runFlags = be32At(bytes, trun->payload()) & 0xffffff;
             if (runFlags & 0x100) {
                 const std::size_t first = trun->payload() + 8 + (runFlags & 0x1 ? 4 : 0) + (runFlags & 0x4 ? 4 : 0);
                 put32(bytes, first, UINT32_MAX);
                 return true;
             }
             const uint32_t flags = be32At(bytes, tfhd->payload()) & 0xffffff;
             if (!(flags & 0x8))
                 return false;
             put32(bytes, tfhd->payload() + 8 + (flags & 0x1 ? 8 : 0) + (flags & 0x2 ? 4 : 0), UINT32_MAX);
             return true;
         }},
        {"trun claiming 2^32 samples", "unfinished", Expect::refused, false,
         [](FileBytes& bytes) {
             // Every sample of the run taking the fragment's defaults, the default size 0: only
             // the count bounds the list.
             const auto tfhd = firstIn(bytes, "tfhd", "moof");
             const auto trun = firstIn(bytes, "trun", "moof");
             if (!tfhd || !trun)
                 return false;
             const uint32_t flags = be32At(bytes, tfhd->payload()) & 0xffffff;
             if (!(flags & 0x10))
                 return false;
             put32(bytes, tfhd->payload() + 8 + (flags & 0x1 ? 8 : 0) + (flags & 0x2 ? 4 : 0) + (flags & 0x8 ? 4 : 0), 0);
             put32(bytes, trun->payload(), be32At(bytes, trun->payload()) & 0xff000005);
             put32(bytes, trun->payload() + 4, UINT32_MAX);
             return true;
         }},
        {"a sound edit list claiming 49 days", "unfinished", Expect::refused, false,
         [](FileBytes& bytes) {
             // The sound track's first edit made an empty one of 2^32-1 movie units.
             const auto elsts = boxesOf(bytes, boxType("elst"));
             if (elsts.size() < 2 || bytes[elsts[1].payload()] != 0)
                 return false;
             put32(bytes, elsts[1].payload() + 8, UINT32_MAX);
             put32(bytes, elsts[1].payload() + 12, UINT32_MAX);
             return true;
         }},
        {"stsz count 2^29 of one byte each", "finished", Expect::refused, false,
         [](FileBytes& bytes) {
             const auto stsz = boxesOf(bytes, boxType("stsz"));
             if (stsz.empty())
                 return false;
             put32(bytes, stsz[0].payload() + 4, 1);
             put32(bytes, stsz[0].payload() + 8, uint32_t(1) << 29);
             return true;
         }},
        {"a damaged chunk offset", "finished", Expect::refused, true,
         [](FileBytes& bytes) {
             const auto stco = boxesOf(bytes, boxType("stco"));
             if (stco.empty() || be32At(bytes, stco[0].payload() + 4) < 2)
                 return false;
             put32(bytes, stco[0].payload() + 8, 0xFFFFFF00);
             return true;
         }},
    };
    return cases;
}

class HostileFile : public RepairFolder {};

const std::vector<std::string> kPresets = {"clear-%s.mp4", "compatible-%s.mp4", "editing-%s.mov"};

std::string seedName(const std::string& pattern, const std::string& kind)
{
    std::string name = pattern;
    name.replace(name.find("%s"), 2, kind);
    return name;
}

TEST_F(HostileFile, EveryHandMadeCaseIsRefusedOrRepairedWithinItsBounds)
{
    std::size_t turn = 0;
    for (const HostileCase& c : hostileCases()) {
        const std::size_t ownTurn = turn++ % kPresets.size();
        for (std::size_t p = 0; p < kPresets.size(); ++p) {
            if (!c.everyPreset && p != ownTurn)
                continue;
            const std::string seed = seedName(kPresets[p], c.seed);
            SCOPED_TRACE(c.name + " in " + seed);
            FileBytes bytes = readBytes(seedPath(seed).string());
            ASSERT_FALSE(bytes.empty()) << "no seed " << seedPath(seed);
            const double seedLength = durationOf(seedPath(seed));
            ASSERT_TRUE(c.damage(bytes)) << "the seed has nothing to damage so";
            const fs::path file = folder / seed;
            writeBytes(file.string(), bytes);
            const RepairRun run = repairOnce({file});
            expectWithinBounds(run, {file});
            if (c.expect == Expect::refused) {
                expectRefused(run, file, bytes);
            } else {
                expectRepaired(run, file);
                // The marker is believed no further than the file can have been written for:
                // a copy made a moment ago holds its media, and a second more at most.
                EXPECT_LE(durationOf(file), seedLength + 1.5);
            }
            fs::remove(file);
        }
    }
}

// A pipe named like a recording is refused without waiting for a writer, and the files after
// it are still repaired.
TEST_F(HostileFile, APipeNamedLikeARecordingIsRefusedAtOnce)
{
    const fs::path pipe = folder / "Tarvo录屏_pipe.mp4";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
    const fs::path next = folder / "clear-unfinished.mp4";
    fs::copy_file(seedPath("clear-unfinished.mp4"), next);
    const RepairRun run = repairOnce({pipe, next});
    expectWithinBounds(run, {next});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_NE(run.output.find("未修复：" + pipe.string() + "："), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("已修复：" + next.string()), std::string::npos) << run.output;
    expectPlays(next);
}

// Another program's 3 GiB file (sparse) whose index claims all of it: not ours, decided from
// its first bytes, without reading the index.
TEST_F(HostileFile, AHugeForeignFileIsCalledNotOursFromItsFirstBytes)
{
    const fs::path file = folder / "huge.mp4";
    constexpr uint64_t kSize = 3ull << 30;
    FileBytes head = be32(24) + "ftypisom" + be32(0x200) + "isomiso2";
    head += be32(1) + "moov" + FileBytes(8, '\0');
    put64(head, head.size() - 8, kSize - 24);
    writeBytes(file.string(), head);
    fs::resize_file(file, kSize);
    const RepairRun run = repairOnce({file});
    expectWithinBounds(run, {});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_NE(run.output.find("不是Tarvo录屏"), std::string::npos) << run.output;
    EXPECT_EQ(fs::file_size(file), kSize);
    FileBytes start(head.size(), '\0');
    std::ifstream(file, std::ios::binary).read(start.data(), std::streamsize(start.size()));
    EXPECT_EQ(start, head);
}

// Every fault the mutation run found, kept: none may crash, hang or harm the file again.
TEST_F(HostileFile, EveryRegressionFileIsRefusedOrRepaired)
{
    const fs::path kept = corpusPath() / "regressions";
    for (const auto& entry : fs::directory_iterator(kept)) {
        const auto extension = entry.path().extension();
        if (extension != ".mp4" && extension != ".mov")
            continue;
        SCOPED_TRACE(entry.path().filename().string());
        const fs::path file = folder / entry.path().filename();
        fs::copy_file(entry.path(), file);
        const FileBytes before = readBytes(file.string());
        const RepairRun run = repairOnce({file});
        expectWithinBounds(run, {file});
        if (run.exitStatus == 0) {
            expectRepaired(run, file);
            EXPECT_LE(fs::file_size(file), largestRepairOf(before.size()));
        } else {
            expectRefused(run, file, before);
        }
        fs::remove(file);
    }
}

// The start-up repair names a file it cannot repair once, leaves it as it was and does not read
// it again at the next start, until the file changes; the repairable one beside it is repaired.
TEST_F(HostileFile, TheStartUpRepairReportsABadFileOnceAndLeavesIt)
{
    const fs::path state = folder / "state";
    setenv("XDG_STATE_HOME", state.c_str(), 1);
    const fs::path recordings = folder / "recordings";
    fs::create_directories(recordings);
    FileBytes bad = readBytes(seedPath("compatible-unfinished.mp4").string());
    ASSERT_TRUE(timescaleZero("soun")(bad));
    const fs::path badFile = recordings / "bad.mp4";
    writeBytes(badFile.string(), bad);
    fs::copy_file(seedPath("clear-unfinished.mp4"), recordings / "good.mp4");
    ASSERT_EQ(mkfifo((recordings / "pipe.mp4").c_str(), 0644), 0);

    const UnfinishedRepairs first = repairUnfinishedRecordings(recordings);
    ASSERT_EQ(first.refused.size(), 1u);
    EXPECT_EQ(first.refused[0].file, badFile);
    EXPECT_NE(first.refused[0].reason.find("时间刻度"), std::string::npos) << first.refused[0].reason;
    ASSERT_EQ(first.repaired.size(), 1u);
    EXPECT_EQ(first.repaired[0], recordings / "good.mp4");
    EXPECT_TRUE(readBytes(badFile.string()) == bad);

    const UnfinishedRepairs again = repairUnfinishedRecordings(recordings);
    EXPECT_TRUE(again.refused.empty()) << "named again: " << again.refused.front().reason;
    EXPECT_TRUE(again.repaired.empty());

    // Changed (another copy, say): tried again.
    writeBytes(badFile.string(), bad + FileBytes(1, '\0'));
    EXPECT_EQ(repairUnfinishedRecordings(recordings).refused.size(), 1u);
    unsetenv("XDG_STATE_HOME");
}

}  // namespace
}  // namespace tarvo::test
