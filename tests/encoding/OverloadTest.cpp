// The real FFmpeg writer fed in real time while its video encoder falls far behind, as on a
// machine starved of CPU: a stand-in for the starvation slows every frame the encoder takes.
// Expectations come from what the run reports (the encoder's measured time per frame, the
// feed's own intervals), never from how fast this machine is.
#include "encoding/Finishing.h"
#include "platform/ffmpeg/EncodingInput.h"
#include "support/ForwardingAssetWriter.h"
#include "support/ProbedPackets.h"
#include "support/Samples.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

namespace tarvo::test {
namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 180;
constexpr int kFps = 30;
// What the starved encoder takes per frame on top of its own work: about a sixth of the
// capture's rate, as 超清 managed beside `stress-ng --cpu 3` on two cores.
constexpr auto kStarvedFrame = std::chrono::milliseconds(200);
// The longest a sample may wait for the encoder, as the writer promises.
constexpr Seconds kLongestWait{0.5};

// Slows the video encoder once `starved` is set and notes when each frame reached it.
struct StarvedEncoder {
    std::atomic<bool> starved{false};
    std::atomic<bool> finishing{false};
    std::atomic<int> framesAfterFinish{0};
    std::mutex mutex;
    std::vector<Clock::time_point> starvedFrames;  // when each frame under starvation began

    void beforeFrame()
    {
        if (finishing)
            ++framesAfterFinish;
        if (!starved)
            return;
        {
            std::lock_guard lock(mutex);
            starvedFrames.push_back(Clock::now());
        }
        std::this_thread::sleep_for(kStarvedFrame);
    }

    // Shortest and longest time between two frames the starved encoder began.
    std::pair<Seconds, Seconds> cycles()
    {
        std::lock_guard lock(mutex);
        Seconds shortest{1e9};
        Seconds longest{0};
        for (std::size_t i = 1; i < starvedFrames.size(); ++i) {
            const Seconds cycle = starvedFrames[i] - starvedFrames[i - 1];
            shortest = std::min(shortest, cycle);
            longest = std::max(longest, cycle);
        }
        return {shortest, longest};
    }
};

class StarvingWriter : public ForwardingAssetWriter {
public:
    StarvingWriter(std::unique_ptr<AssetWriter> inner, std::shared_ptr<StarvedEncoder> encoder)
        : ForwardingAssetWriter(std::move(inner)), encoder_(std::move(encoder))
    {
    }

    std::shared_ptr<AssetWriterInput> makeInput(MediaType type, const OutputSettings& settings) override
    {
        auto input = inner().makeInput(type, settings);
        if (type == MediaType::video)
            std::dynamic_pointer_cast<ffmpeg::EncodingInput>(input)->setBeforeEachFrame(
                [encoder = encoder_] { encoder->beforeFrame(); });
        return input;
    }

private:
    std::shared_ptr<StarvedEncoder> encoder_;
};

class WriterOverload : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder_ = fs::temp_directory_path() / ("tarvo-overload-" + std::to_string(::getpid()));
        fs::create_directories(folder_);
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    fs::path folder_;
};

// The encoder keeps up for a second, then falls to a sixth of the capture's rate for three:
// the file keeps pictures all along that stretch, thinned evenly, and the stop encodes only
// what fits within the promised wait.
TEST_F(WriterOverload, AStarvedEncoderThinsPicturesEvenlyAndStopsSoon)
{
    auto encoder = std::make_shared<StarvedEncoder>();
    const AssetWriterFactory factory = [encoder](const fs::path& url, FileType type) -> std::unique_ptr<AssetWriter> {
        return std::make_unique<StarvingWriter>(defaultAssetWriterFactory()(url, type), encoder);
    };
    const fs::path file = folder_ / "overload.mp4";
    MovieWriter writer(file, kWidth, kHeight, kFps, Quality::clear, false, factory);

    const auto picture = solidPicture(kWidth, kHeight, 30, 60, 90);
    const auto interval = std::chrono::duration_cast<Clock::duration>(Seconds(1.0 / kFps));
    int offered = 0;
    MediaTime starvedFrom = MediaTime::invalid();
    Seconds longestFeedGap{0};
    auto next = Clock::now();
    auto last = next;
    for (int i = 0; i < 4 * kFps; ++i) {
        if (i == kFps) {
            encoder->starved = true;
            starvedFrom = hostTimeNow();
        }
        std::this_thread::sleep_until(next);
        next += interval;
        const auto now = Clock::now();
        longestFeedGap = std::max<Seconds>(longestFeedGap, now - last);
        last = now;
        const auto sample = screenSample(hostTimeNow(), picture);
        writer.queue().sync([&] { writer.append(sample, StreamOutputType::screen); });
        ++offered;
    }
    encoder->finishing = true;
    const auto counts = countsOf(finishAndWait(writer, hostTimeNow()));
    const auto start = writer.sessionStart();
    ASSERT_TRUE(start);

    const auto [shortestCycle, longestCycle] = encoder->cycles();
    ASSERT_GT(longestCycle.count(), 0) << "the starved encoder took frames";
    SCOPED_TRACE(testing::Message() << "starved encoder: " << shortestCycle.count() << "–" << longestCycle.count()
                                    << " s per frame; longest feed interval " << longestFeedGap.count() << " s");

    EXPECT_EQ(counts.frames + counts.dropped, offered) << "every picture is in the file or counted as dropped";
    EXPECT_GT(counts.dropped, 0) << "a sixth of the rate cannot keep every picture";

    const ProbedPackets probed = probeVideoPackets(file);
    ASSERT_FALSE(probed.packets.empty());
    EXPECT_GE(static_cast<int64_t>(probed.packets.size()), counts.frames);
    std::vector<double> times;
    for (const auto& packet : probed.packets)
        times.push_back(probed.seconds(packet.pts));
    std::sort(times.begin(), times.end());
    // Once the encoder is starved, each picture it gets through lets the next one in: no two
    // kept pictures further apart than about two of its frames and the feed's own worst delay.
    const double starvedAt = (starvedFrom - *start).seconds();
    const double allowedGap = 2 * longestCycle.count() + longestFeedGap.count();
    double longestGap = 0;
    double gapAt = 0;
    for (std::size_t i = 1; i < times.size(); ++i)
        if (times[i] > starvedAt && times[i] - times[i - 1] > longestGap) {
            longestGap = times[i] - times[i - 1];
            gapAt = times[i - 1];
        }
    testing::Message kept;
    for (double t : times)
        kept << " " << t;
    EXPECT_LE(longestGap, allowedGap) << "pictures missing from " << gapAt << " s on; starved from " << starvedAt
                                      << " s; pictures at" << kept;

    // The stop encodes what was waiting: no more than the encoder gets through in the promised
    // wait, besides the last picture held to the end.
    const int bound = static_cast<int>(kLongestWait / shortestCycle) + 2;
    EXPECT_LE(encoder->framesAfterFinish.load(), bound) << "frames the stop still had to encode";
}

}  // namespace
}  // namespace tarvo::test
