// Recordings that survive the recorder: a process writing a real movie is killed with SIGKILL
// (while recording, and between any two steps of the finalisation), and what it leaves behind
// is read by ffprobe and fully decoded by ffmpeg, then repaired and read again.
#include "encoding/Finishing.h"
#include "encoding/MovieWriter.h"
#include "platform/Error.h"
#include "platform/RecordingRepair.h"
#include "platform/ffmpeg/EncodingInput.h"
#include "platform/ffmpeg/SilentSound.h"
#include "platform/moviefile/BoxFile.h"
#include "platform/moviefile/MovieFinaliser.h"
#include "platform/moviefile/RecordingFile.h"
#include "selftest/RunProcess.h"
#include "support/Feeding.h"
#include "support/ForwardingAssetWriter.h"
#include "support/MovieFile.h"
#include "support/ProductBackends.h"
#include "support/Samples.h"
#include "support/TmpfsMount.h"
#include "platform/ffmpeg/FFmpegServices.h"
#include "platform/ffmpeg/FFmpegRepair.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <variant>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace tarvo::test {
namespace {

using ffmpeg::FinaliseStep;

constexpr int kWidth = 160;
constexpr int kHeight = 90;
constexpr int kFps = 30;
// Tall enough for x264 to start a frame thread per one and a half cores on 15 cores (it
// starts at most one per 32 rows).
constexpr int kWideWidth = 1280;
constexpr int kWideHeight = 720;

// The cores this process may run on.
int allowedCores()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    return sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? std::max(1, CPU_COUNT(&allowed)) : 1;
}

class CrashSafeFile : public ::testing::TestWithParam<Quality::Case> {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "tarvo-crash-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        file = folder / ("Tarvo录屏_crash." + std::string(quality().fileExtension()));
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(folder, ignored);
    }
    Quality quality() const { return Quality(GetParam()); }

    // A child process records `seconds` of pictures and sound into `file` and is killed with
    // SIGKILL once they are queued and a moment has passed for the encoders.
    void recordAndKill(double seconds)
    {
        killWhenReady([&](int readyFd) { recordForever(seconds, readyFd); });
    }

    // Runs `record` in a child process, which writes `reportSize` bytes (a byte, or what it
    // reports into `report`) to the fd it is given when it is ready to be killed, and kills it
    // with SIGKILL then.
    void killWhenReady(const std::function<void(int)>& record, void* report = nullptr, std::size_t reportSize = 1)
    {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(ready[0]);
            record(ready[1]);
            _exit(0);
        }
        close(ready[1]);
        char byte = 0;
        void* into = report ? report : &byte;
        ASSERT_EQ(read(ready[0], into, reportSize), ssize_t(reportSize)) << "the recording child died";
        close(ready[0]);
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));
    }

    void recordForever(double seconds, int readyFd)
    {
        MovieWriter writer(file, kWidth, kHeight, kFps, quality(), true, productMovieBackend());
        feed(writer, seconds);
        const char byte = 1;
        (void)!write(readyFd, &byte, 1);
        for (;;)
            pause();
    }

    // `seconds` of pictures and sound, as fast as the writer takes them (or at their own pace,
    // so that the file interleaves them as a recording does), then a moment for the encoders to
    // drain their queues as they would in a real-time recording.
    static void feed(MovieWriter& writer, double seconds, bool realTime = false)
    {
        const auto dark = solidPicture(kWidth, kHeight, 40, 40, 40);
        // Striped: its pictures differ in size from the dark ones in every codec, so the
        // index lists every picture's size (a table as long as the recording).
        const auto light = solidPicture(kWidth, kHeight, 200, 180, 160);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                if ((x + y) / 4 % 2)
                    std::fill_n(light->row(y) + 4 * x, 3, uint8_t(90));
        const int frames = int(seconds * kFps);
        int64_t soundFrames = 0;
        for (int n = 0; n < frames; ++n) {
            const auto picture = screenSample(MediaTime::make(n, kFps), n % 2 ? dark : light);
            appendWhenTaken(writer, picture);
            while (soundFrames < int64_t(n + 1) * 48000 / kFps) {
                const auto sound = audioSample(MediaTime::make(soundFrames, 48000), 960);
                writer.queue().sync([&] { writer.append(sound, StreamOutputType::audio); });
                soundFrames += 960;
            }
            if (realTime)
                std::this_thread::sleep_for(std::chrono::milliseconds(1000 / kFps));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }

    // A child process records a second of changing pictures, then a screen standing still for
    // `stillSeconds` in real time (idle frames, as the capture sends them), without sound, and
    // is killed a moment later.
    void recordStillAndKill(double stillSeconds)
    {
        killWhenReady([&](int readyFd) { recordThenStandStill(stillSeconds, readyFd); });
    }

    void recordThenStandStill(double stillSeconds, int readyFd)
    {
        MovieWriter writer(file, kWidth, kHeight, kFps, quality(), false, productMovieBackend());
        NullStream stream;
        const auto dark = solidPicture(kWidth, kHeight, 40, 40, 40);
        const auto light = solidPicture(kWidth, kHeight, 200, 180, 160);
        int n = 0;
        for (; n < kFps; ++n) {
            const auto picture = n + 1 == kFps ? lastPicture() : n % 2 ? dark : light;
            writer.queue().sync([&] { writer.append(screenSample(MediaTime::make(n, kFps), picture), StreamOutputType::screen); });
            std::this_thread::sleep_for(std::chrono::milliseconds(1000 / kFps));
        }
        const auto still = lastPicture();
        for (const int end = n + int(stillSeconds * kFps); n < end; ++n) {
            const auto idle = screenSample(MediaTime::make(n, kFps), still, FrameStatus::idle);
            writer.queue().sync([&] { writer.stream(stream, idle, StreamOutputType::screen); });
            std::this_thread::sleep_for(std::chrono::milliseconds(1000 / kFps));
        }
        const char byte = 1;
        (void)!write(readyFd, &byte, 1);
        for (;;)
            pause();
    }

    // A child process records `seconds` of pictures with a microphone throughout and system
    // sound for the first `systemSeconds` only (its server went quiet), and is killed.
    void recordTwoSourcesAndKill(double seconds, double systemSeconds)
    {
        killWhenReady([&](int readyFd) {
            MovieWriter writer(file, kWidth, kHeight, kFps, quality(), true, productMovieBackend(), true);
            int64_t soundFrames = 0;
            for (int n = 0; n < int(seconds * kFps); ++n) {
                appendWhenTaken(writer, screenSample(MediaTime::make(n, kFps), lastPicture()));
                while (soundFrames < int64_t(n + 1) * 48000 / kFps) {
                    const auto sound = audioSample(MediaTime::make(soundFrames, 48000), 960);
                    writer.queue().sync([&] {
                        writer.appendMicrophone(sound);
                        if (soundFrames < int64_t(systemSeconds * 48000))
                            writer.append(sound, StreamOutputType::audio);
                    });
                    soundFrames += 960;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1000 / kFps));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            const char byte = 1;
            (void)!write(readyFd, &byte, 1);
            for (;;)
                pause();
        });
    }

    static std::shared_ptr<PixelBuffer> lastPicture() { return solidPicture(kWidth, kHeight, 30, 60, 220); }

    // What a child recording in real time said when it was killed, in seconds of the recording.
    struct KillReport {
        double killedAt = 0;    // the newest picture or idle frame fed
        double stillFrom = -1;  // the screen's last change, when it stood still from then on
        double lateness = 0;    // the feed's worst delay against its own schedule
    };

    // A child process records pictures and sound in real time, on `cores` of the cores it may
    // use (0: all of them): `changingSeconds` of a screen that changes with every picture, then
    // `stillSeconds` of it standing still (idle frames, as the capture sends them); and is
    // killed then. The size is one at which the encoders would start a thread per core.
    KillReport recordInRealTimeAndKill(int cores, double changingSeconds, double stillSeconds)
    {
        KillReport report;
        killWhenReady(
            [&](int readyFd) {
                if (cores > 0)
                    keepToCores(cores);
                MovieWriter writer(file, kWideWidth, kWideHeight, kFps, quality(), true, productMovieBackend());
                NullStream stream;
                const auto dark = solidPicture(kWideWidth, kWideHeight, 40, 40, 40);
                const auto light = solidPicture(kWideWidth, kWideHeight, 200, 180, 160);
                const auto still = solidPicture(kWideWidth, kWideHeight, 30, 60, 220);
                const int changing = int(changingSeconds * kFps);
                const int frames = changing + int(stillSeconds * kFps);
                const auto interval = std::chrono::nanoseconds(1'000'000'000 / kFps);
                const auto began = std::chrono::steady_clock::now();
                MediaTime soundAt = MediaTime::invalid();
                KillReport said;
                for (int n = 0; n < frames; ++n) {
                    const auto due = began + n * interval;
                    std::this_thread::sleep_until(due);
                    said.lateness = std::max(said.lateness,
                                             std::chrono::duration<double>(std::chrono::steady_clock::now() - due).count());
                    const MediaTime now = hostTimeNow();
                    if (n + 1 < changing)
                        appendWhenTaken(writer, screenSample(now, n % 2 ? dark : light));
                    else if (n + 1 == changing)
                        appendWhenTaken(writer, screenSample(now, still));
                    else
                        writer.queue().sync([&] { writer.stream(stream, screenSample(now, still, FrameStatus::idle), StreamOutputType::screen); });
                    // The sound captured since the last picture, in 10 ms chunks as a sound server sends.
                    if (!soundAt.isValid())
                        soundAt = now;
                    for (; soundAt + MediaTime::make(480, 48000) <= now; soundAt = soundAt + MediaTime::make(480, 48000)) {
                        const auto sound = audioSample(soundAt, 480);
                        writer.queue().sync([&] { writer.append(sound, StreamOutputType::audio); });
                    }
                    const auto start = writer.sessionStart();
                    if (start && n + 1 == changing && stillSeconds > 0)
                        said.stillFrom = (now - *start).seconds();
                    if (start)
                        said.killedAt = (now - *start).seconds();
                }
                (void)!write(readyFd, &said, sizeof said);
                for (;;)
                    pause();
            },
            &report, sizeof report);
        return report;
    }

    // Keeps this process, and the threads it starts from now on, to the first `cores` of the
    // cores it may use, as `taskset` would.
    static void keepToCores(int cores)
    {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
        cpu_set_t kept;
        CPU_ZERO(&kept);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cores; ++cpu)
            if (CPU_ISSET(cpu, &allowed)) {
                CPU_SET(cpu, &kept);
                ++taken;
            }
        ASSERT_EQ(sched_setaffinity(0, sizeof kept, &kept), 0);
    }

    fs::path folder;
    fs::path file;
};

// A repaired or finished file's sound lasts as long as its picture (within a frame), and
// every sound packet is one AAC frame at most: missing sound is silence in packets of its own.
void expectSoundAsLongAsPicture(const fs::path& file, int track = 0)
{
    SCOPED_TRACE("sound track " + std::to_string(track + 1));
    const ProbedPackets picture = probeVideoPackets(file);
    const ProbedPackets sound = probeSoundPackets(file, track);
    ASSERT_FALSE(sound.packets.empty()) << "no sound track in " << file;
    EXPECT_NEAR(sound.trackSeconds, picture.trackSeconds, 1.0 / kFps + 0.001)
        << "sound " << sound.trackSeconds << " s against picture " << picture.trackSeconds << " s";
    const auto longest = std::max_element(sound.packets.begin(), sound.packets.end(),
                                          [](const auto& a, const auto& b) { return a.duration < b.duration; });
    // Readers end the last packet where the edit list ends, on the movie's millisecond
    // (rounded up): up to a millisecond more is that rounding, not a stretched packet.
    EXPECT_LE(sound.seconds(longest->duration), 1024.0 / 48000 + 0.001)
        << "sound packet " << (longest - sound.packets.begin()) << " of " << sound.packets.size() << " at "
        << sound.seconds(longest->pts) << " s stretched to " << sound.seconds(longest->duration) << " s (time base "
        << sound.timeBaseNum << "/" << sound.timeBaseDen << ")";
}

TEST_P(CrashSafeFile, AKilledRecorderLeavesAFileThatPlaysAndIsRepairedToTheRegularLayout)
{
    recordAndKill(3.5);
    expectPlays(file);
    const double killed = durationOf(file);
    // Fragments are cut about every second: at most that is lost.
    EXPECT_GE(killed, 2.4) << "seconds kept of 3.5";

    EXPECT_EQ(repairRecording(file), RepairOutcome::repaired);
    expectPlays(file);
    expectRegular(file, quality());
    EXPECT_NEAR(durationOf(file), killed, 0.1);
    expectSoundAsLongAsPicture(file);
    EXPECT_EQ(repairRecording(file), RepairOutcome::alreadyFinished);
}

// With a microphone beside the system sound, every sound track (the mix, and in 剪辑母版 the
// two sources apart) is completed to the picture's length, also one whose source went quiet
// long before the kill: none of them cuts the others short.
TEST_P(CrashSafeFile, AKilledRecordingOfTwoSourcesRepairsEverySoundTrackToThePicture)
{
    recordTwoSourcesAndKill(3.5, 1.0);
    const double killed = durationOf(file);
    EXPECT_GE(killed, 2.4) << "seconds kept of 3.5";

    EXPECT_EQ(repairRecording(file), RepairOutcome::repaired);
    expectPlays(file);
    EXPECT_NEAR(durationOf(file), killed, 0.1);
    const std::size_t tracks = quality().keepsSourcesApart() ? 3 : 1;
    ASSERT_EQ(soundTrackNames(file).size(), tracks);
    for (std::size_t track = 0; track < tracks; ++track)
        expectSoundAsLongAsPicture(file, int(track));
}

// Killed while recording in real time, held to two cores and on all of this machine's: the
// encoders hold as many pictures either way, so the file shows the screen up to about a second
// (the fragment being written) plus the newest picture before the kill, while the screen
// changes, and soon after it stood still, when the last change reaches the file only behind
// copies of it, one for each picture the encoder holds.
TEST_P(CrashSafeFile, AKillLosesAboutASecondOnTwoCoresAndOnAllOfThem)
{
    struct Case {
        const char* name;
        int cores;  // 0: all of them
        double changingSeconds;
        double stillSeconds;
    };
    const int all = allowedCores();
    const Case cases[] = {
        {"changing, two cores", 2, 3.0, 0.0},
        {"changing, all cores", 0, 3.0, 0.0},
        {"just still, two cores", 2, 1.5, 1.5},
        {"just still, all cores", 0, 1.5, 1.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " (" << (c.cores ? c.cores : all) << " of " << all << ")");
        std::error_code ignored;
        fs::remove(file, ignored);
        const KillReport said = recordInRealTimeAndKill(c.cores, c.changingSeconds, c.stillSeconds);
        expectPlays(file);
        const ProbedPackets pictures = probeVideoPackets(file);
        ASSERT_FALSE(pictures.packets.empty());
        double newest = 0;
        for (const auto& packet : pictures.packets)
            newest = std::max(newest, pictures.seconds(packet.pts));
        // A still screen is shown up to the kill once its last change is in the file.
        const bool stillShown = said.stillFrom >= 0 && newest >= said.stillFrom - 0.5 / kFps;
        const double shownUpTo = stillShown ? said.killedAt : newest;
        // The fragment's second, the newest picture the muxer holds and the next write that
        // cuts the fragment, and the feed's own delay.
        const double allowed = 1.0 + 2.0 / kFps + said.lateness;
        EXPECT_LE(said.killedAt - shownUpTo, allowed)
            << "killed at " << said.killedAt << " s, the screen shown up to " << shownUpTo << " s (newest picture "
            << newest << " s, still from " << said.stillFrom << " s, feed late by up to " << said.lateness << " s)";
    }
}

// Blue, green and red at the middle of the file's last picture.
std::array<int, 3> lastColourOf(const fs::path& file)
{
    const auto decoded = runProcess("ffmpeg", {"-v", "error", "-i", file.string(), "-map", "0:v:0", "-f", "rawvideo",
                                               "-pix_fmt", "bgra", "-"});
    EXPECT_EQ(decoded.exitStatus, 0) << decoded.err;
    const std::size_t pictureBytes = std::size_t(kWidth) * kHeight * 4;
    if (decoded.out.size() < pictureBytes)
        return {-1, -1, -1};
    const std::size_t middle = decoded.out.size() - pictureBytes + (std::size_t(kHeight / 2) * kWidth + kWidth / 2) * 4;
    const auto* p = reinterpret_cast<const unsigned char*>(decoded.out.data()) + middle;
    return {p[0], p[1], p[2]};
}

std::vector<int64_t> videoPacketDurations(const fs::path& file)
{
    std::vector<int64_t> durations;
    for (const auto& packet : probeVideoPackets(file).packets)
        durations.push_back(packet.duration);
    return durations;
}

// A recorder killed while its screen stood still: the last picture is in the file although no
// new picture pushed it through the encoder, and repair gives the still stretch its length,
// at a constant rate where the preset has one.
TEST_P(CrashSafeFile, AStillScreenKeepsItsLastPictureAndRepairGivesItsLength)
{
    constexpr double kStill = 5.0;
    recordStillAndKill(kStill);
    expectPlays(file);
    const auto colour = lastColourOf(file);
    EXPECT_NEAR(colour[0], 30, 12);
    EXPECT_NEAR(colour[1], 60, 12);
    EXPECT_NEAR(colour[2], 220, 12);

    EXPECT_EQ(repairRecording(file), RepairOutcome::repaired);
    expectPlays(file);
    expectRegular(file, quality());
    const double repaired = durationOf(file);
    EXPECT_NEAR(repaired, 1.0 + kStill, 0.4) << "the still stretch's length";
    if (quality().videoSettings(kWidth, kHeight, kFps).constantFrameRate) {
        const auto durations = videoPacketDurations(file);
        ASSERT_FALSE(durations.empty());
        EXPECT_TRUE(std::all_of(durations.begin(), durations.end(), [&](int64_t d) { return d == durations.front(); }))
            << "a constant-rate track stays constant";
        EXPECT_NEAR(double(durations.size()), repaired * kFps, 1.5);
    }
}

std::string bytesOf(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Killed between any two steps of the in-place finalisation (the index after the media, as for
// long recordings): the file plays whole at every moment, and repair completes it.
TEST_P(CrashSafeFile, AKillDuringTheFinalisationLeavesAPlayableFileThatRepairCompletes)
{
    recordAndKill(2.5);
    const fs::path fragmented = folder / ("fragmented" + file.extension().string());
    fs::copy_file(file, fragmented);
    const double recorded = durationOf(fragmented);
    for (FinaliseStep step : {FinaliseStep::indexAppended, FinaliseStep::mediaHidden,
                              FinaliseStep::fragmentHeadersFreed, FinaliseStep::markerCleared}) {
        SCOPED_TRACE("killed after step " + std::to_string(int(step)));
        fs::copy_file(fragmented, file, fs::copy_options::overwrite_existing);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
            try {
                ffmpeg::finaliseRecording(fd, ffmpeg::IndexPlacement::afterMedia, ffmpeg::silentAacPackets,
                                          [step](FinaliseStep done) {
                                              if (done == step)
                                                  kill(getpid(), SIGKILL);
                                          });
            } catch (...) {
            }
            _exit(3);
        }
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the finaliser did not reach the step";
        expectPlays(file);
        EXPECT_NEAR(durationOf(file), recorded, 0.1);
        const RepairOutcome expected =
            step == FinaliseStep::markerCleared ? RepairOutcome::alreadyFinished : RepairOutcome::repaired;
        EXPECT_EQ(repairRecording(file), expected);
        expectPlays(file);
        expectRegular(file, quality(), step == FinaliseStep::indexAppended);
        EXPECT_NEAR(durationOf(file), recorded, 0.1);
        expectSoundAsLongAsPicture(file);
    }
}

// A file cut inside its last fragment keeps the whole fragments before it.
TEST_P(CrashSafeFile, AFileCutInsideAFragmentKeepsTheWholeFragments)
{
    recordAndKill(3.5);
    const double recorded = durationOf(file);
    fs::resize_file(file, fs::file_size(file) - 200);
    EXPECT_EQ(repairRecording(file), RepairOutcome::repaired);
    expectPlays(file);
    expectRegular(file, quality());
    const double kept = durationOf(file);
    // The cut fragment is gone (it may have held only sound); the tracks end together again,
    // the sound in whole packets of 1024 samples, so the file may outlast the picture by one.
    constexpr double kSoundPacket = 1024.0 / 48000;
    EXPECT_LE(kept, recorded + kSoundPacket);
    EXPECT_GE(kept, recorded - 1.5) << "more than the cut fragment was lost";
}

// How long `original` plays when only its first `bytes` are left: each stream up to its first
// packet that does not lie wholly in them, the shortest stream.
double wholeLengthWithin(const fs::path& original, uint64_t bytes)
{
    std::map<int, double> ends;
    std::map<int, bool> cut;
    for (const FilePacket& packet : filePackets(original)) {
        if (cut[packet.stream] || packet.bytesEnd() > bytes) {
            cut[packet.stream] = true;
            continue;
        }
        ends[packet.stream] = std::max(ends[packet.stream], packet.end);
    }
    double shortest = ends.empty() ? 0 : ends.begin()->second;
    for (const auto& [stream, end] : ends)
        shortest = std::min(shortest, end);
    return ends.size() == cut.size() ? shortest : 0;
}

// A cut right after a sound packet that is followed by more sound, where the sound is presented
// up to just before a picture starts that lies wholly before the cut. None when the layout has
// no such place after the first second.
std::optional<uint64_t> cutWhereTheSoundEndsJustBeforeAPicture(const fs::path& original)
{
    const auto packets = filePackets(original);
    for (std::size_t i = 0; i + 1 < packets.size(); ++i) {
        const FilePacket& sound = packets[i];
        if (sound.stream != 1 || packets[i + 1].stream != 1 || sound.end < 1)
            continue;
        // Less than the sound's priming (a packet) ahead: by media alone that picture would
        // seem to start before the sound ends.
        const bool pictureJustAfter = std::any_of(packets.begin(), packets.begin() + i, [&](const FilePacket& p) {
            return p.stream == 0 && p.start > sound.end + 0.002 && p.start < sound.end + 0.019;
        });
        if (pictureJustAfter)
            return sound.bytesEnd();
    }
    return std::nullopt;
}

// A finished recording cut short (a copy that stopped): repair keeps what is whole in every
// track, to where the shortest track's whole samples end, and refuses when the cut took the
// index and nothing in the file can stand in for it, leaving the file as it was.
TEST_P(CrashSafeFile, AFinishedFileCutShortIsRepairedToWhatIsWhole)
{
    {
        MovieWriter writer(file, kWidth, kHeight, kFps, quality(), true, productMovieBackend());
        feed(writer, 4, true);
        countsOf(finishAndWait(writer, MediaTime::make(4, 1)));
    }
    const fs::path original = folder / ("original" + file.extension().string());
    fs::copy_file(file, original);
    ffmpeg::boxes::TopBox index;
    {
        const int fd = open(original.c_str(), O_RDONLY | O_CLOEXEC);
        for (const auto& box : ffmpeg::boxes::scanTopLevel(fd).boxes)
            if (box.type == ffmpeg::boxes::fourcc("moov"))
                index = box;
        close(fd);
    }
    ASSERT_GT(index.size, 0u);
    const bool indexFirst = index.offset < fs::file_size(original) / 2;
    // With the index after the media, the repair has only the fragment headers the finaliser
    // hid in the file: whole fragments, about a second each.
    const double fragment = indexFirst ? 0.05 : 1.2;

    struct Case {
        std::string name;
        uint64_t keep;
        bool repairable;
    };
    std::vector<Case> cases = {
        {"half of the bytes", fs::file_size(original) / 2, true},
        {"cut inside the index", index.offset + index.size / 2, !indexFirst},
    };
    if (indexFirst) {
        const auto soundBeforePicture = cutWhereTheSoundEndsJustBeforeAPicture(original);
        ASSERT_TRUE(soundBeforePicture) << "no place where the sound ends just before a picture";
        cases.push_back({"the sound ending just before a picture", *soundBeforePicture, true});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::copy_file(original, file, fs::copy_options::overwrite_existing);
        fs::resize_file(file, c.keep);
        const std::string before = bytesOf(file);
        if (!c.repairable) {
            EXPECT_THROW(repairRecording(file), Error);
            EXPECT_TRUE(bytesOf(file) == before) << "the file was changed";
            continue;
        }
        const double whole = wholeLengthWithin(original, c.keep);
        ASSERT_GT(whole, 0.5) << "nothing of both tracks in the bytes kept";
        ASSERT_EQ(repairRecording(file), RepairOutcome::repaired);
        expectPlays(file);
        expectRegular(file, quality(), false);
        const double repaired = durationOf(file);
        EXPECT_LE(repaired, whole + 0.05);
        EXPECT_GE(repaired, whole - fragment);
        // Together: the picture within a frame of the sound's end, the sound within a packet
        // of the picture's.
        const auto lengths = streamSeconds(file);
        ASSERT_EQ(lengths.size(), 2u);
        EXPECT_LT(lengths[0] - lengths[1], 1.0 / kFps + 0.001) << "the picture runs on";
        EXPECT_LT(lengths[1] - lengths[0], 1024.0 / 48000 + 0.001) << "the sound runs on";
        EXPECT_EQ(repairRecording(file), RepairOutcome::alreadyFinished);
    }
}

// A disk filled to the last byte before the stop: the writer's finish fails, but the whole
// fragments stay in their playable form (the index does not fit into the spare end of the
// file's last page), and a repair completes the file once space is freed.
TEST_P(CrashSafeFile, WithNoRoomForTheIndexTheFragmentsWaitForARepair)
{
    TmpfsMount disk(folder / "disk", "size=600m");
    if (!disk.mounted())
        GTEST_SKIP() << disk.why();
    file = disk.dir() / file.filename();
    {
        MovieWriter writer(file, kWidth, kHeight, kFps, quality(), true, productMovieBackend());
        // Long enough, with pictures of two sizes, for an index larger than a page, so that it
        // cannot hide in the spare end of the file's last page.
        feed(writer, 40);
        ASSERT_TRUE(fillVolume(disk.dir()));
        std::promise<MovieWriter::FinishResult> finished;
        writer.finish(MediaTime::make(40, 1), [&](MovieWriter::FinishResult result) { finished.set_value(std::move(result)); });
        const auto result = finished.get_future().get();
        ASSERT_TRUE(std::holds_alternative<std::exception_ptr>(result)) << "finished on a full disk";
        EXPECT_NE(describe(std::get<std::exception_ptr>(result)).find("磁盘空间不足"), std::string::npos)
            << describe(std::get<std::exception_ptr>(result));
        EXPECT_TRUE(writer.keptWrittenMedia());
        EXPECT_EQ(writer.location(), file);
    }
    EXPECT_TRUE(isFragmented(file));
    expectPlays(file);
    const double kept = durationOf(file);
    EXPECT_GE(kept, 38.5);

    EXPECT_THROW(repairRecording(file), Error) << "still no room";
    EXPECT_TRUE(isFragmented(file));
    fs::remove(disk.dir() / "filler");
    EXPECT_EQ(repairRecording(file), RepairOutcome::repaired);
    expectPlays(file);
    expectRegular(file, quality());
    EXPECT_NEAR(durationOf(file), kept, 0.1);
    expectSoundAsLongAsPicture(file);
}

// A real writer whose picture encoder can be held up, as a busy encoder holds the last
// pictures while the sound of their time is already in the file.
class HeldUpPictures : public ForwardingAssetWriter {
public:
    HeldUpPictures(std::unique_ptr<AssetWriter> inner, std::shared_ptr<std::atomic<bool>> held)
        : ForwardingAssetWriter(std::move(inner)), held_(std::move(held))
    {
    }
    std::shared_ptr<AssetWriterInput> makeInput(MediaType type, const OutputSettings& settings) override
    {
        auto input = inner().makeInput(type, settings);
        if (type == MediaType::video)
            std::dynamic_pointer_cast<ffmpeg::EncodingInput>(input)->setBeforeEachFrame([held = held_] {
                while (held->load())
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            });
        return input;
    }

private:
    std::shared_ptr<std::atomic<bool>> held_;
};

// The disk fills while the picture encoder is behind the sound: what the file keeps ends its
// sound with its last picture, as every other end does, not most of a second after it.
TEST_P(CrashSafeFile, AFullDiskEndsTheSoundWithTheLastPicture)
{
    TmpfsMount disk(folder / "disk", "size=600m");
    if (!disk.mounted())
        GTEST_SKIP() << disk.why();
    file = disk.dir() / file.filename();
    auto held = std::make_shared<std::atomic<bool>>(false);
    const AssetWriterFactory makeWriter = [held](const fs::path& url, FileType type) -> std::unique_ptr<AssetWriter> {
        return std::make_unique<HeldUpPictures>(ffmpeg::makeAssetWriter(url, type), held);
    };
    {
        MovieWriter writer(file, kWidth, kHeight, kFps, quality(), true, movieBackendWith(makeWriter));
        const auto dark = solidPicture(kWidth, kHeight, 40, 40, 40);
        const auto light = solidPicture(kWidth, kHeight, 200, 180, 160);
        int64_t soundFrames = 0;
        const int frames = 4 * kFps;
        for (int n = 0; n < frames; ++n) {
            // The last 0.8 s of pictures wait in the encoder's queue (or are dropped there).
            if (n == frames - kFps * 8 / 10)
                held->store(true);
            const auto picture = screenSample(MediaTime::make(n, kFps), n % 2 ? dark : light);
            writer.queue().sync([&] { writer.append(picture, StreamOutputType::screen); });
            while (soundFrames < int64_t(n + 1) * 48000 / kFps) {
                const auto sound = audioSample(MediaTime::make(soundFrames, 48000), 960);
                writer.queue().sync([&] { writer.append(sound, StreamOutputType::audio); });
                soundFrames += 960;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1000 / kFps));
        }
        // The sound of the held pictures' time reaches the file in its fragments.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        ASSERT_TRUE(fillVolume(disk.dir()));
        held->store(false);
        std::promise<MovieWriter::FinishResult> finished;
        writer.finish(MediaTime::make(frames, kFps),
                      [&](MovieWriter::FinishResult result) { finished.set_value(std::move(result)); });
        const auto result = finished.get_future().get();
        ASSERT_TRUE(std::holds_alternative<std::exception_ptr>(result)) << "finished on a full disk";
        EXPECT_TRUE(writer.keptWrittenMedia());
    }
    expectPlays(file);
    const ProbedPackets picture = probeVideoPackets(file);
    const ProbedPackets sound = probeSoundPackets(file);
    ASSERT_FALSE(sound.packets.empty());
    EXPECT_NEAR(sound.endSeconds(), picture.endSeconds(), 1024.0 / 48000 + 1.0 / kFps + 0.002)
        << (isFragmented(file) ? "fragments" : "finished") << ": sound " << sound.endSeconds() << " s, picture "
        << picture.endSeconds() << " s";
}

// Waits (a while at most) until the writer's first cut has put the file type and the marker
// box into the file.
bool firstCutReached(const fs::path& file)
{
    for (int i = 0; i < 1000; ++i) {
        std::error_code ec;
        if (fs::file_size(file, ec) > 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A recorder that is still writing its file holds it: repair leaves it alone.
TEST_P(CrashSafeFile, ARecordingStillBeingWrittenIsNotTouched)
{
    MovieWriter writer(file, kWidth, kHeight, kFps, quality(), false, productMovieBackend());
    const auto picture = solidPicture(kWidth, kHeight, 40, 40, 40);
    for (int n = 0; n < 45; ++n) {
        writer.queue().sync([&] { writer.append(screenSample(MediaTime::make(n, kFps), picture), StreamOutputType::screen); });
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A second and a half in: the first fragment, and the marker with it, are in the file.
    ASSERT_TRUE(firstCutReached(file));
    EXPECT_EQ(repairRecording(file), RepairOutcome::busy);
    writer.cancel();
}

INSTANTIATE_TEST_SUITE_P(Presets, CrashSafeFile,
                         ::testing::Values(Quality::clear, Quality::compatible, Quality::editing),
                         [](const auto& info) { return std::string(info.param == Quality::clear        ? "clear"
                                                                   : info.param == Quality::compatible ? "compatible"
                                                                                                       : "editing"); });

std::error_code& ec_ignore()
{
    static std::error_code ignored;
    return ignored;
}

// Files repair must refuse: each with a clear reason or outcome, each left byte for byte as it was.
// The umask is one per process, and a library may narrow it for a moment on another thread (libpulse
// does, to 077, while it makes its folders): a recording made then still gets the user's mode.
TEST(RecordingFile, TakesTheUsersModeWhateverTheUmaskIsAtThatMoment)
{
    const mode_t users = ::umask(0);
    ::umask(users);
    const fs::path folder = fs::temp_directory_path() / ("tarvo-mode-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const fs::path path = folder / "recording.mp4";
    const mode_t before = ::umask(077);
    try {
        tarvo::ffmpeg::RecordingFile file(path, {});
    } catch (...) {
        ::umask(before);
        throw;
    }
    ::umask(before);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0666 & ~users) << std::oct << (info.st_mode & 0777);
    fs::remove_all(folder);
}

TEST(RecordingRepair, RefusesWhatItMustNotTouchAndLeavesItAsItWas)
{
    std::string pattern = (fs::temp_directory_path() / "tarvo-repair-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const fs::path folder = pattern;
    auto write = [&](const std::string& name, const std::string& bytes) {
        std::ofstream(folder / name, std::ios::binary) << bytes;
        return folder / name;
    };
    // Another program's movie.
    const fs::path foreign = folder / "foreign.mp4";
    const auto made = runProcess("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x36:rate=10",
                                            "-t", "1", "-pix_fmt", "yuv420p", foreign.string()});
    ASSERT_EQ(made.exitStatus, 0) << made.err;
    // A movie's start, cut off inside its index.
    auto be32 = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
    const std::string cutIndex = be32(16) + "ftypisom" + be32(0x200) + be32(4096) + "moov" + std::string(64, '\0');

    struct Case {
        std::string name;
        fs::path file;
        std::optional<RepairOutcome> outcome;  // none: a reason is thrown
    };
    const std::vector<Case> cases = {
        {"zero-length", write("empty.mp4", ""), RepairOutcome::notOurs},
        {"another program's movie", foreign, RepairOutcome::notOurs},
        {"text", write("notes.mov", "not a movie at all"), RepairOutcome::notOurs},
        {"a truncated box", write("cut.mp4", cutIndex), RepairOutcome::notOurs},
        {"missing", folder / "missing.mp4", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        const std::string before = fs::exists(c.file, ec) ? bytesOf(c.file) : "";
        try {
            const RepairOutcome outcome = repairRecording(c.file);
            ASSERT_TRUE(c.outcome.has_value()) << "no reason given";
            EXPECT_EQ(outcome, *c.outcome);
        } catch (const Error& error) {
            EXPECT_FALSE(c.outcome.has_value()) << error.description();
            EXPECT_FALSE(error.description().empty());
        }
        if (fs::exists(c.file, ec)) {
            EXPECT_EQ(bytesOf(c.file), before) << "the file was changed";
        }
    }
    EXPECT_TRUE(repairUnfinishedRecordings(folder).repaired.empty());
    fs::remove_all(folder, ec_ignore());
}

}  // namespace
}  // namespace tarvo::test
