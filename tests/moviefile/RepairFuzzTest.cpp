// A seeded mutation run over the seed corpus, under the sanitizers: each recording (each preset,
// unfinished and finished) damaged at random (bytes, fields set to edge values, box sizes,
// cuts, boxes copied in, the marker's length), then repaired in this process. A memory error,
// an allocation beyond any recording's needs, or a case running for minutes ends the run with
// the case kept in the findings folder; a refused or untouched file must be byte for byte as
// it was. Bounded by time (TARVO_FUZZ_SECONDS, 60 by default); TARVO_FUZZ_SEED repeats a run.
#include "platform/Error.h"
#include "platform/RecordingRepair.h"
#include "moviefile/MovieBoxes.h"
#include "moviefile/RepairRun.h"
#include "platform/ffmpeg/FFmpegRepair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

// An allocation larger than this is a fault, reported where it happens (not a bad_alloc that a
// refusal would hide). Only read by the AddressSanitizer build.
extern "C" const char* __asan_default_options()
{
    return "max_allocation_size_mb=1024:allocator_may_return_null=0";
}

namespace fs = std::filesystem;

namespace tarvo::test {
namespace {

// Longer than any repair of a seed takes on a loaded two-core machine: a hang, not a slow case.
constexpr auto kCaseGuard = std::chrono::seconds(90);

// Values that break arithmetic and bounds more often than random ones.
constexpr uint32_t kEdgeValues[] = {0, 1, 2, 7, 8, 9, 16, 0x7f, 0x80, 0xff, 0x100, 0xffff, 0x10000, 0x7fffffff,
                                    0x80000000, 0xfffffffe, 0xffffffff};

class Mutator {
public:
    explicit Mutator(uint64_t seed) : random_(seed) {}

    FileBytes mutate(FileBytes bytes)
    {
        const int rounds = 1 + int(pick(3));
        for (int round = 0; round < rounds && !bytes.empty(); ++round) {
            const auto boxes = everyBox(bytes);
            switch (pick(7)) {
            case 0:  // a few random bytes
                for (int n = 1 + int(pick(4)); n > 0; --n)
                    bytes[pick(bytes.size())] = char(pick(256));
                break;
            case 1:  // a field near a box's start set to an edge value
            case 2: {
                if (boxes.empty())
                    break;
                const BoxAt& box = boxes[pick(boxes.size())];
                const std::size_t at = box.at + 8 + 4 * pick(16);
                if (at + 4 <= box.end())
                    put32(bytes, at, edgeValue(bytes.size()));
                break;
            }
            case 3: {  // a box's size
                if (boxes.empty())
                    break;
                const BoxAt& box = boxes[pick(boxes.size())];
                if (box.header == 16)
                    put64(bytes, box.at + 8, pick(2) ? box.size + pick(65536) : uint64_t(edgeValue(bytes.size())) << pick(33));
                else
                    put32(bytes, box.at, edgeValue(bytes.size()));
                break;
            }
            case 4:  // cut off
                bytes.resize(pick(bytes.size()));
                break;
            case 5: {  // a box copied into another (or its own) container
                std::vector<BoxAt> containers;
                for (const BoxAt& box : boxes)
                    if (box.header == 8 && isContainerType(box.type))
                        containers.push_back(box);
                if (containers.empty() || boxes.empty())
                    break;
                const BoxAt& copied = boxes[pick(boxes.size())];
                if (copied.size > 65536)
                    break;
                const BoxAt& into = containers[pick(containers.size())];
                insertGrowing(bytes, into, into.payload() + (pick(2) ? 0 : into.size - into.header),
                              bytes.substr(copied.at, copied.size));
                break;
            }
            case 6: {  // the marker's length of the recording
                const auto ftyp = boxesOf(bytes, boxType("ftyp"));
                if (!ftyp.empty() && ftyp[0].end() + 47 <= bytes.size())
                    put64(bytes, ftyp[0].end() + 39, pick(2) ? UINT64_MAX >> pick(64) : pick(100'000'000));
                break;
            }
            }
        }
        return bytes;
    }

private:
    uint64_t pick(uint64_t below) { return below == 0 ? 0 : std::uniform_int_distribution<uint64_t>(0, below - 1)(random_); }
    uint32_t edgeValue(std::size_t fileSize)
    {
        if (pick(4) == 0)
            return uint32_t(fileSize + pick(64)) - 32;
        return kEdgeValues[pick(std::size(kEdgeValues))];
    }
    static bool isContainerType(uint32_t type)
    {
        for (const char* name : {"moov", "trak", "mdia", "minf", "stbl", "edts", "moof", "traf", "mvex"})
            if (type == boxType(name))
                return true;
        return false;
    }
    static std::vector<BoxAt> everyBox(const FileBytes& bytes)
    {
        std::vector<BoxAt> all;
        for (const char* name : {"ftyp", "free", "moov", "mvhd", "trak", "tkhd", "edts", "elst", "mdia", "mdhd",
                                 "hdlr", "minf", "stbl", "stsd", "stts", "stss", "ctts", "stsc", "stsz", "stco",
                                 "co64", "mvex", "trex", "moof", "mfhd", "traf", "tfhd", "tfdt", "trun", "mdat"}) {
            const auto found = boxesOf(bytes, boxType(name));
            all.insert(all.end(), found.begin(), found.end());
        }
        return all;
    }

    std::mt19937_64 random_;
};

// Aborts the run, the case kept, when one case runs past the guard.
class CaseGuard {
public:
    explicit CaseGuard(const fs::path& kept)
        : watcher_([this, kept](std::stop_token stop) {
              std::unique_lock lock(mutex_);
              while (!stop.stop_requested()) {
                  const auto started = started_;
                  if (!wake_.wait_for(lock, stop, kCaseGuard, [&] { return started_ != started; }) &&
                      !stop.stop_requested() && running_) {
                      std::fprintf(stderr, "a repair ran for minutes: the case is kept as %s\n", kept.c_str());
                      std::abort();
                  }
              }
          })
    {
    }
    void started()
    {
        std::lock_guard lock(mutex_);
        ++started_;
        running_ = true;
        wake_.notify_all();
    }
    void ended()
    {
        std::lock_guard lock(mutex_);
        running_ = false;
        ++started_;
        wake_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable_any wake_;
    uint64_t started_ = 0;
    bool running_ = false;
    std::jthread watcher_;
};

uint64_t fromEnvironment(const char* name, uint64_t otherwise)
{
    const char* value = std::getenv(name);
    return value && *value ? std::strtoull(value, nullptr, 10) : otherwise;
}

class RepairFuzz : public RepairFolder {};

TEST_F(RepairFuzz, MutatedRecordingsAreRefusedUnchangedOrRepaired)
{
    const auto seconds = fromEnvironment("TARVO_FUZZ_SECONDS", 60);
    const auto seed = fromEnvironment("TARVO_FUZZ_SEED", 29041);
    const fs::path findings = fs::path(std::getenv("TARVO_FUZZ_FINDINGS") ? std::getenv("TARVO_FUZZ_FINDINGS")
                                                                          : (fs::temp_directory_path() / "tarvo-repair-findings").string());
    fs::create_directories(findings);
    std::vector<fs::path> seeds;
    for (const auto& entry : fs::directory_iterator(corpusPath() / "seeds"))
        seeds.push_back(entry.path());
    std::sort(seeds.begin(), seeds.end());
    ASSERT_EQ(seeds.size(), 6u) << "three presets, unfinished and finished";
    std::vector<FileBytes> originals;
    for (const fs::path& s : seeds)
        originals.push_back(readBytes(s.string()));

    Mutator mutator(seed);
    const fs::path current = findings / "current-case";
    CaseGuard guard(current);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::size_t cases = 0;
    std::size_t refused = 0;
    std::size_t repaired = 0;
    int faults = 0;
    while (std::chrono::steady_clock::now() < end && faults < 5) {
        const std::size_t which = cases % seeds.size();
        const FileBytes bytes = mutator.mutate(originals[which]);
        const fs::path file = folder / ("case" + seeds[which].extension().string());
        writeBytes(file.string(), bytes);
        writeBytes(current.string() + seeds[which].extension().string(), bytes);
        ++cases;
        guard.started();
        std::optional<RepairOutcome> outcome;
        std::string reason;
        try {
            outcome = repairRecording(file);
        } catch (const Error& error) {
            reason = error.description();
        }
        guard.ended();
        const bool untouched = !outcome || *outcome != RepairOutcome::repaired;
        if (untouched) {
            ++refused;
            if (readBytes(file.string()) != bytes) {
                const fs::path kept = findings / ("changed-" + std::to_string(cases) + seeds[which].extension().string());
                writeBytes(kept.string(), bytes);
                ADD_FAILURE() << "refused (" << reason << ") but changed; kept as " << kept;
                ++faults;
            }
        } else {
            ++repaired;
            // Never more than the seed's media and a second of it: a repair does not grow a file.
            const auto size = fs::file_size(file);
            if (size > largestRepairOf(originals[which].size())) {
                const fs::path kept = findings / ("grown-" + std::to_string(cases) + seeds[which].extension().string());
                writeBytes(kept.string(), bytes);
                ADD_FAILURE() << "repaired to " << size << " bytes from " << bytes.size() << "; kept as " << kept;
                ++faults;
            }
        }
    }
    fs::remove(current.string() + ".mp4");
    fs::remove(current.string() + ".mov");
    std::printf("%zu mutated recordings (seed %llu): %zu refused or untouched, %zu repaired\n", cases,
                static_cast<unsigned long long>(seed), refused, repaired);
    EXPECT_GT(cases, seeds.size());
}

}  // namespace
}  // namespace tarvo::test
