// The real FFmpeg writer fed in real time while its video encoder falls far behind, as on a
// machine starved of CPU: a stand-in for the starvation slows every frame the encoder takes.
// Expectations come from what the run reports (the encoder's measured time per frame, the
// feed's own intervals), never from how fast this machine is.
#include "encoding/Finishing.h"
#include "platform/ffmpeg/EncodingInput.h"
#include "platform/ffmpeg/FFmpegServices.h"
#include "support/ForwardingAssetWriter.h"
#include "support/MovieFile.h"
#include "support/ProductBackends.h"
#include "support/Samples.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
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

// Slows the video encoder once `starved` is set (or for one frame, by `stallOnce`) and notes
// when each slowed frame reached it.
struct StarvedEncoder {
    std::atomic<bool> starved{false};
    std::chrono::milliseconds starvedFrame = kStarvedFrame;  // set before the encoder starts
    std::atomic<int64_t> stallOnceMs{0};
    std::atomic<bool> finishing{false};
    std::atomic<int> framesAfterFinish{0};
    std::mutex mutex;
    std::vector<Clock::time_point> starvedFrames;  // when each frame under starvation began
    std::weak_ptr<AssetWriterInput> video;  // the writer owns it, and it owns this

    void beforeFrame()
    {
        if (finishing)
            ++framesAfterFinish;
        if (const int64_t stall = stallOnceMs.exchange(0); stall > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(stall));
            return;
        }
        if (!starved)
            return;
        {
            std::lock_guard lock(mutex);
            starvedFrames.push_back(Clock::now());
        }
        std::this_thread::sleep_for(starvedFrame);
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

// The pictures of a file in time order, in seconds.
std::vector<double> pictureTimes(const fs::path& file)
{
    const ProbedPackets probed = probeVideoPackets(file);
    std::vector<double> times;
    for (const auto& packet : probed.packets)
        times.push_back(probed.seconds(packet.pts));
    std::sort(times.begin(), times.end());
    return times;
}

// The longest time between two pictures, among those after `from`, and where it begins.
std::pair<double, double> longestGapAfter(const std::vector<double>& times, double from)
{
    double longest = 0;
    double at = 0;
    for (std::size_t i = 1; i < times.size(); ++i)
        if (times[i] > from && times[i] - times[i - 1] > longest) {
            longest = times[i] - times[i - 1];
            at = times[i - 1];
        }
    return {longest, at};
}

std::string listed(const std::vector<double>& times)
{
    testing::Message text;
    for (double t : times)
        text << " " << t;
    return text.GetString();
}

class StarvingWriter : public ForwardingAssetWriter {
public:
    StarvingWriter(std::unique_ptr<AssetWriter> inner, std::shared_ptr<StarvedEncoder> encoder)
        : ForwardingAssetWriter(std::move(inner)), encoder_(std::move(encoder))
    {
    }

    std::shared_ptr<AssetWriterInput> makeInput(MediaType type, const OutputSettings& settings) override
    {
        auto input = inner().makeInput(type, settings);
        if (type == MediaType::video) {
            std::dynamic_pointer_cast<ffmpeg::EncodingInput>(input)->setBeforeEachFrame(
                [encoder = encoder_] { encoder->beforeFrame(); });
            encoder_->video = input;
        }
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
        file_ = folder_ / "overload.mp4";
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    std::unique_ptr<MovieWriter> makeWriter(const std::shared_ptr<StarvedEncoder>& encoder)
    {
        const AssetWriterFactory factory = [encoder](const fs::path& url, FileType type) -> std::unique_ptr<AssetWriter> {
            return std::make_unique<StarvingWriter>(ffmpeg::makeAssetWriter(url, type), encoder);
        };
        return std::make_unique<MovieWriter>(file_, kWidth, kHeight, kFps, Quality::clear, false, movieBackendWith(factory));
    }

    // Feeds `frames` pictures in real time, calling `beforeFrame(i)` before each.
    void feed(MovieWriter& writer, int frames, const std::function<void(int)>& beforeFrame)
    {
        const auto picture = solidPicture(kWidth, kHeight, 30, 60, 90);
        const auto interval = std::chrono::duration_cast<Clock::duration>(Seconds(1.0 / kFps));
        auto next = Clock::now();
        auto last = next;
        for (int i = 0; i < frames; ++i) {
            beforeFrame(i);
            std::this_thread::sleep_until(next);
            next += interval;
            const auto now = Clock::now();
            longestFeedGap_ = std::max<Seconds>(longestFeedGap_, now - last);
            last = now;
            const auto sample = screenSample(hostTimeNow(), picture);
            writer.queue().sync([&] { writer.append(sample, StreamOutputType::screen); });
            ++offered_;
        }
    }

    fs::path folder_;
    fs::path file_;
    int offered_ = 0;
    Seconds longestFeedGap_{0};
};

// The encoder keeps up for a second, then falls to a sixth of the capture's rate for three:
// the file keeps pictures all along that stretch, thinned evenly, and the stop encodes only
// what fits within the promised wait.
TEST_F(WriterOverload, AStarvedEncoderThinsPicturesEvenlyAndStopsSoon)
{
    auto encoder = std::make_shared<StarvedEncoder>();
    auto writer = makeWriter(encoder);
    MediaTime starvedFrom = MediaTime::invalid();
    feed(*writer, 4 * kFps, [&](int i) {
        if (i == kFps) {
            encoder->starved = true;
            starvedFrom = hostTimeNow();
        }
    });
    encoder->finishing = true;
    const auto counts = countsOf(finishAndWait(*writer, hostTimeNow()));
    const auto start = writer->sessionStart();
    ASSERT_TRUE(start);

    const auto [shortestCycle, longestCycle] = encoder->cycles();
    ASSERT_GT(longestCycle.count(), 0) << "the starved encoder took frames";
    SCOPED_TRACE(testing::Message() << "starved encoder: " << shortestCycle.count() << "–" << longestCycle.count()
                                    << " s per frame; longest feed interval " << longestFeedGap_.count() << " s");

    EXPECT_EQ(counts.frames + counts.dropped, offered_) << "every picture is in the file or counted as dropped";
    EXPECT_GT(counts.dropped, 0) << "a sixth of the rate cannot keep every picture";

    const auto times = pictureTimes(file_);
    ASSERT_FALSE(times.empty());
    EXPECT_GE(static_cast<int64_t>(times.size()), counts.frames);
    // Once the encoder is starved, each picture it gets through lets the next one in: no two
    // kept pictures further apart than about two of its frames and the feed's own worst delay.
    const double starvedAt = (starvedFrom - *start).seconds();
    const auto [longestGap, gapAt] = longestGapAfter(times, starvedAt);
    EXPECT_LE(longestGap, 2 * longestCycle.count() + longestFeedGap_.count())
        << "pictures missing from " << gapAt << " s on; starved from " << starvedAt << " s; pictures at"
        << listed(times);

    // The stop encodes what was waiting: no more than the encoder gets through in the promised
    // wait, besides the last picture held to the end.
    const int bound = static_cast<int>(kLongestWait / shortestCycle) + 2;
    EXPECT_LE(encoder->framesAfterFinish.load(), bound) << "frames the stop still had to encode";
}

// Starved from its very first frame, as an encoder starts on a loaded machine, and keeping up
// later: the pictures taken before its pace was known, a frame apart, do not hold the queue
// for seconds. Over the starved stretch the kept pictures are spaced evenly, no two further
// apart than about three intervals of the rate the file got there.
TEST_F(WriterOverload, AnEncoderStarvedFromItsStartThinsEvenly)
{
    constexpr int kStarvedFrames = 4 * kFps;
    auto encoder = std::make_shared<StarvedEncoder>();
    encoder->starved = true;
    // Half a second a frame, as 超清 took at its start on two cores beside three busy processes.
    encoder->starvedFrame = std::chrono::milliseconds(500);
    auto writer = makeWriter(encoder);
    MediaTime fedUntil = MediaTime::invalid();
    feed(*writer, 5 * kFps, [&](int i) {
        if (i == kStarvedFrames) {
            encoder->starved = false;
            fedUntil = hostTimeNow();
        }
    });
    const auto counts = countsOf(finishAndWait(*writer, hostTimeNow()));
    const auto start = writer->sessionStart();
    ASSERT_TRUE(start);
    EXPECT_EQ(counts.frames + counts.dropped, offered_) << "every picture is in the file or counted as dropped";

    const auto times = pictureTimes(file_);
    const double starvedUntil = (fedUntil - *start).seconds();
    const auto starvedPictures = std::count_if(times.begin(), times.end(), [&](double t) { return t < starvedUntil; });
    ASSERT_GT(starvedPictures, 1);
    const double interval = starvedUntil / static_cast<double>(starvedPictures);
    std::vector<double> starved(times.begin(), times.begin() + starvedPictures);
    if (starvedPictures < static_cast<long>(times.size()))
        starved.push_back(times[starvedPictures]);  // the gap into the stretch that kept up counts too
    const auto [longestGap, gapAt] = longestGapAfter(starved, 0);
    const auto [shortestCycle, longestCycle] = encoder->cycles();
    SCOPED_TRACE(testing::Message() << "starved encoder: " << shortestCycle.count() << "–" << longestCycle.count()
                                    << " s per frame; longest feed interval " << longestFeedGap_.count() << " s");
    EXPECT_LE(longestGap, 3 * interval + longestFeedGap_.count())
        << starvedPictures << " pictures in the starved " << starvedUntil << " s; the longest gap from " << gapAt
        << " s; pictures at" << listed(times);
}

// An encoder that keeps up but stalls once for a second and a half, as a starved machine's
// scheduler may hold a thread back: pictures keep coming in during the stall, a few tenths of
// a second apart, instead of leaving the whole stall out of the file.
TEST_F(WriterOverload, AStalledEncoderLeavesNoLongGap)
{
    constexpr int64_t kStallMs = 1500;
    auto encoder = std::make_shared<StarvedEncoder>();
    auto writer = makeWriter(encoder);
    feed(*writer, 4 * kFps, [&](int i) {
        if (i == kFps)
            encoder->stallOnceMs = kStallMs;
    });
    const auto counts = countsOf(finishAndWait(*writer, hostTimeNow()));
    EXPECT_EQ(counts.frames + counts.dropped, offered_) << "every picture is in the file or counted as dropped";
    EXPECT_GT(counts.dropped, 0) << "the stall cannot keep every picture";

    const auto times = pictureTimes(file_);
    ASSERT_FALSE(times.empty());
    const auto [longestGap, gapAt] = longestGapAfter(times, 0);
    SCOPED_TRACE(testing::Message() << "longest feed interval " << longestFeedGap_.count() << " s");
    EXPECT_LE(longestGap, kLongestWait.count() + longestFeedGap_.count())
        << "pictures missing from " << gapAt << " s on; pictures at" << listed(times);
}

// What a crash would lose: while the encoder is starved, the file on the disk (what a killed
// recorder leaves) never lags the capture by much more than the second a fragment may take,
// however long the pictures waited for the encoder.
TEST_F(WriterOverload, AStarvedEncodersFileStaysAboutASecondBehind)
{
    auto encoder = std::make_shared<StarvedEncoder>();
    auto writer = makeWriter(encoder);
    MediaTime starvedFrom = MediaTime::invalid();
    // What a kill would leave at that moment: a copy of the file, read once the run is over.
    struct Look {
        double at;    // seconds into the recording, once the copy was made
        fs::path copy;
        double took;  // how long the copy took
    };
    std::vector<Look> looks;
    feed(*writer, 5 * kFps, [&](int i) {
        if (i == kFps) {
            encoder->starved = true;
            starvedFrom = hostTimeNow();
        }
        // Once the starved pace has settled, a look at the disk every quarter second.
        if (i < 2 * kFps || i % (kFps / 4) != 0)
            return;
        const auto start = writer->sessionStart();
        if (!start)
            return;
        const fs::path copy = folder_ / ("look" + std::to_string(looks.size()) + ".mp4");
        const MediaTime before = hostTimeNow();
        fs::copy_file(file_, copy);
        const MediaTime after = hostTimeNow();
        looks.push_back({(after - *start).seconds(), copy, (after - before).seconds()});
    });
    encoder->finishing = true;
    countsOf(finishAndWait(*writer, hostTimeNow()));

    const auto [shortestCycle, longestCycle] = encoder->cycles();
    ASSERT_GT(longestCycle.count(), 0) << "the starved encoder took frames";
    ASSERT_FALSE(looks.empty());
    // How long a picture may be on its way to the file: the promised wait at the door, then
    // the frames the encoder holds back, each a starved frame long.
    const auto video = encoder->video.lock();
    ASSERT_TRUE(video);
    const int encoderHolds = video->samplesHeldBack() - 1;  // less the muxer's one
    const double onItsWay = kLongestWait.count() + encoderHolds * longestCycle.count();
    // A fragment is cut when a packet is written, and the newest picture stays in memory until
    // the next one shows its length: each as long as the longest wait between two kept pictures.
    const auto start = writer->sessionStart();
    ASSERT_TRUE(start);
    const auto starvedAt = (starvedFrom - *start).seconds();
    const double keptEvery = longestGapAfter(pictureTimes(file_), starvedAt).first;
    for (const Look& look : looks) {
        const auto times = pictureTimes(look.copy);
        const double newest = times.empty() ? 0.0 : times.back();
        // A fragment is written once its oldest media came in a second ago, or at once when it
        // took longer on its way; the cut and the picture held for its length; and the feed's
        // own delay and the copy itself.
        const double allowed = std::max(1.0, onItsWay) + 2 * keptEvery + longestFeedGap_.count() + look.took;
        EXPECT_LE(look.at - newest, allowed)
            << "at " << look.at << " s the disk held pictures to " << newest << " s; starved encoder "
            << shortestCycle.count() << "–" << longestCycle.count() << " s per frame";
    }
}

}  // namespace
}  // namespace tarvo::test
