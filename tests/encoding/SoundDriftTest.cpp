// A sound card whose clock runs off the host clock: the writer measures the source's rate
// against its capture times and stretches its sound, so that over minutes every moment stays
// where it was captured, the track stays one continuous sound (no click), and a source whose
// clock is right is passed on bit for bit.
#include "encoding/FakeWriterFixture.h"
#include "encoding/SoundDrift.h"
#include "platform/ffmpeg/FFmpegServices.h"
#include "support/ProductBackends.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

namespace tarvo::test {
namespace {

constexpr int64_t kRate = 48000;
constexpr int64_t kChunk = 480;  // what a sound server hands over every 10 ms
constexpr double kToneHz = 440;
constexpr double kToneLevel = 0.5;
constexpr int64_t kMarkFrames = 48;

struct DriftCase {
    const char* name;
    double deviceRate;  // the card's real frames per host second; it says 48 000
    bool stretched;
};

void PrintTo(const DriftCase& c, std::ostream* os) { *os << c.name; }

class DriftingCard : public FakeWriterTest, public ::testing::WithParamInterface<DriftCase> {};

INSTANTIATE_TEST_SUITE_P(Cards, DriftingCard,
                         ::testing::Values(DriftCase{"fast", 48048, true}, DriftCase{"slow", 47952, true},
                                           DriftCase{"steady", 48000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(DriftingCard, EveryMomentStaysWithinTwentyMillisecondsAndTheToneContinues)
{
    const double deviceRate = GetParam().deviceRate;
    const int64_t seconds = 180;
    const int64_t startNs = 1'000'000'000'000;
    auto writer = std::make_unique<MovieWriter>("/nowhere/fake.mp4", kWidth, kHeight, 30, Quality::compatible, false,
                                                movieBackendWith(fakeWriterFactory(script)), true);

    // Left: a tone continuous in the card's own frames. Right: a mark at each host second.
    std::vector<float> fed;
    std::mt19937 random(7);
    std::uniform_int_distribution<int64_t> jitterNs(-3'000'000, 3'000'000);  // a busy machine's callbacks
    int64_t nextPictureNs = startNs;
    for (int64_t first = 0; static_cast<double>(first) / deviceRate < static_cast<double>(seconds); first += kChunk) {
        const auto capturedNs = startNs + static_cast<int64_t>(std::llround(static_cast<double>(first) * 1e9 / deviceRate));
        while (nextPictureNs <= capturedNs) {
            appendFrame(*writer, MediaTime::make(nextPictureNs, kHostTimescale));
            nextPictureNs += 1'000'000'000;
        }
        auto block = std::make_shared<AudioBlock>();
        block->description = AudioStreamDescription::float32Stereo48k();
        std::vector<float> values;
        for (int64_t f = first; f < first + kChunk; ++f) {
            const double at = static_cast<double>(f) / deviceRate;  // host seconds since the start
            values.push_back(static_cast<float>(kToneLevel * std::sin(2 * M_PI * kToneHz * static_cast<double>(f) / kRate)));
            const double sinceMark = at - std::floor(at);
            values.push_back(at >= 1 && sinceMark < static_cast<double>(kMarkFrames) / deviceRate ? 0.5f : 0.0f);
        }
        fed.insert(fed.end(), values.begin(), values.end());
        block->bytes.resize(values.size() * sizeof(float));
        std::memcpy(block->bytes.data(), values.data(), block->bytes.size());
        const int64_t reportedNs = capturedNs + (first == 0 ? 0 : jitterNs(random));
        const auto sample = SampleBuffer::makeAudio(
            block, SampleTiming{MediaTime::make(1, kRate), MediaTime::make(reportedNs, kHostTimescale), MediaTime::invalid()});
        writer->queue().sync([&] { writer->appendMicrophone(sample); });
    }
    writer->queue().sync([] {});
    ASSERT_TRUE(script->audio);
    ASSERT_FALSE(script->audio->appended.empty());

    // The track as the encoder takes it: one run after the other (it fills or cuts only gaps
    // and overlaps past a few ms, which would be the clicks and jumps this is about).
    std::vector<float> track;
    const int64_t originNs = script->audio->appended.front()->presentationTime().converted(kHostTimescale).value;
    for (const auto& sample : script->audio->appended) {
        const auto& bytes = sample->audioBlock()->bytes;
        const auto* values = reinterpret_cast<const float*>(bytes.data());
        track.insert(track.end(), values, values + bytes.size() / sizeof(float));
    }
    ASSERT_GT(track.size() / 2, static_cast<std::size_t>((seconds - 2) * kRate));

    if (!GetParam().stretched) {
        EXPECT_TRUE(track == fed) << "a card on time must pass unchanged";
        return;
    }

    // Each mark where the host clock says it was captured.
    double worstMs = 0;
    int marks = 0;
    for (std::size_t f = 1; f < track.size() / 2; ++f) {
        if (!(track[2 * f + 1] > 0.25f && track[2 * f - 1] <= 0.25f))
            continue;
        const double atSeconds = static_cast<double>(originNs - startNs) / 1e9 + static_cast<double>(f) / kRate;
        const double errorMs = (atSeconds - std::round(atSeconds)) * 1e3;
        worstMs = std::max(worstMs, std::abs(errorMs));
        ++marks;
        EXPECT_LT(std::abs(errorMs), 20.0) << "the mark of second " << std::round(atSeconds);
    }
    EXPECT_GE(marks, seconds - 2) << "marks were lost";
    std::printf("%s card: %d marks, the furthest %.2f ms from its capture time\n", GetParam().name, marks, worstMs);

    // No click: the tone never steps further between two frames than its own slope allows.
    const double steepest = kToneLevel * 2 * M_PI * kToneHz / kRate;
    double worstStep = 0;
    for (std::size_t f = 1; f < track.size() / 2; ++f)
        worstStep = std::max(worstStep, static_cast<double>(std::abs(track[2 * f] - track[2 * f - 2])));
    EXPECT_LT(worstStep, steepest * 1.1) << "the tone jumps";
}

// Hours of one source through its drift correction and the real resampler, as a sound server
// hands it over: chunks of any size from one frame (servers split their blocks where they
// please) to half a second (a stalled reader catching up), capture times with jitter, a card's
// clock off by up to 0.5 % and wandering, and restarts that lose sound and may come back at
// another rate. A seeded random walk, so a failure repeats.
struct LongTakeCase {
    const char* name;
    double hours;
    double drift;         // the card's frames per nominal frame, minus one, at the start
    double wander;        // how far its clock strays from that, either way, over minutes
    bool newRateAtRestart;  // a restart comes back anywhere within ±0.5 %
};

void PrintTo(const LongTakeCase& c, std::ostream* os) { *os << c.name; }

class LongTake : public ::testing::TestWithParam<LongTakeCase> {};

INSTANTIATE_TEST_SUITE_P(
    Sources, LongTake,
    ::testing::Values(LongTakeCase{"fastCard", 0.5, 0.005, 0, false}, LongTakeCase{"slowCard", 0.5, -0.005, 0, false},
                      LongTakeCase{"wanderingCard", 0.5, 0.001, 0.0005, false},
                      LongTakeCase{"restartsAtAnyRate", 1.0, -0.002, 0.0002, true},
                      // the system sound: a monitor runs on the host clock
                      LongTakeCase{"onTheHostClock", 0.25, 0, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(LongTake, StaysOnTheHostClockWithEveryFrameOnceAndNoClick)
{
    const LongTakeCase& c = GetParam();
    constexpr double kMostDrift = 0.005;
    constexpr int64_t kLongestChunk = kRate / 2;
    constexpr int64_t kJitterNs = 3'000'000;
    // 440 Hz repeats every 1200 frames exactly: the tone is a table, continuous in the card's frames.
    constexpr std::size_t kTonePeriod = 1200;
    std::array<float, kTonePeriod> tone{};
    for (std::size_t f = 0; f < kTonePeriod; ++f)
        tone[f] = static_cast<float>(kToneLevel * std::sin(2 * M_PI * kToneHz * static_cast<double>(f) / kRate));

    std::mt19937_64 random(20'270'104);
    std::uniform_real_distribution<double> unit(0, 1);
    std::uniform_int_distribution<int64_t> jitterNs(-kJitterNs, kJitterNs);
    // Sizes spread evenly over their logarithm: as many chunks of 1-2 frames as of 2-4 or of
    // 12 000-24 000, and each hour still holds about 70 000 of them.
    const auto chunkFrames = [&] {
        return std::clamp<int64_t>(std::llround(std::exp(unit(random) * std::log(static_cast<double>(kLongestChunk)))),
                                   1, kLongestChunk);
    };

    DriftCorrectedSound sound(ffmpeg::makeSoundResampler);
    const double hostSeconds = c.hours * 3600;
    double drift = c.drift;
    double hostNs = 1e12;        // the true capture time of the next frame the card hands out
    int64_t cardFrame = 0;       // the card's own count, the tone's phase
    int64_t segmentStartNs = static_cast<int64_t>(hostNs);
    double nextRestart = 600 + 600 * unit(random);  // host seconds
    int64_t inFrames = 0, outFrames = 0, tinyChunks = 0, restarts = 0, chunks = 0;
    double expectedOut = 0;      // the host time the sound spanned, in frames
    double worstSettledMs = 0, worstMs = 0, steepestBend = 0;
    int64_t clicks = 0, gapsInTheTimeline = 0;
    bool badValue = false, resampled = false;
    std::array<float, 2> last{};  // the last two values of the left channel handed out
    int64_t continuous = 0;       // frames handed out since the last restart
    std::optional<int64_t> timelineEndNs;  // where the output's last chunk ended

    for (double elapsed = 0; elapsed < hostSeconds;) {
        bool restart = false;
        if (elapsed >= nextRestart) {
            // A restart loses between 50 ms and 2 s of sound; the card may count on or anew.
            hostNs += (0.05 + 1.95 * unit(random)) * 1e9;
            if (c.newRateAtRestart)
                drift = (2 * unit(random) - 1) * kMostDrift;
            if (unit(random) < 0.5)
                cardFrame = static_cast<int64_t>(unit(random) * kTonePeriod);
            nextRestart = elapsed + 120 + 1080 * unit(random);
            segmentStartNs = static_cast<int64_t>(hostNs);
            restart = true;
            ++restarts;
        }
        if (c.wander > 0)  // a slow random walk that stays within its bounds
            drift = std::clamp(drift + (unit(random) - 0.5) * 2e-6, c.drift - c.wander, c.drift + c.wander);

        const int64_t frames = chunkFrames();
        tinyChunks += frames <= 2 ? 1 : 0;
        ++chunks;
        auto block = std::make_shared<AudioBlock>();
        block->description = AudioStreamDescription::float32Stereo48k();
        block->bytes.resize(static_cast<std::size_t>(frames) * 2 * sizeof(float));
        auto* fed = reinterpret_cast<float*>(block->bytes.data());
        for (int64_t f = 0; f < frames; ++f) {
            fed[2 * f] = tone[static_cast<std::size_t>((cardFrame + f) % static_cast<int64_t>(kTonePeriod))];
            fed[2 * f + 1] = fed[2 * f];
        }
        const auto capturedNs = static_cast<int64_t>(hostNs);
        const auto sample = SampleBuffer::makeAudio(
            block, SampleTiming{MediaTime::make(1, kRate), MediaTime::make(capturedNs + jitterNs(random), kHostTimescale),
                                MediaTime::invalid()});
        const SampleBuffer::Ptr out = sound.correct(sample);
        const double hostSecondsOfChunk = static_cast<double>(frames) / (kRate * (1 + drift));
        hostNs += hostSecondsOfChunk * 1e9;
        elapsed += hostSecondsOfChunk;
        cardFrame += frames;
        inFrames += frames;
        expectedOut += hostSecondsOfChunk * kRate;

        ASSERT_TRUE(out);
        resampled = resampled || sound.resampling();
        const auto& made = out->audioBlock();
        const int64_t madeFrames = made->frameCount();
        const int64_t placedNs = out->presentationTime().converted(kHostTimescale).value;
        // Where the chunk was put against where its first frame was captured; the resampler's
        // filter holds back a few dozen frames, a millisecond.
        const double errorMs = static_cast<double>(placedNs - capturedNs) / 1e6;
        worstMs = std::max(worstMs, std::abs(errorMs));
        if (static_cast<double>(capturedNs - segmentStartNs) > 30e9)
            worstSettledMs = std::max(worstSettledMs, std::abs(errorMs));
        // Once resampling, each chunk follows the one before on the timeline, but at a restart.
        // (Before, each chunk went out at its own capture time, jitter and all; a resampler that
        // starts at a restart may hold back all of its first chunks.)
        if (restart || !sound.resampling())
            timelineEndNs.reset();
        if (timelineEndNs && madeFrames > 0 && std::abs(placedNs - *timelineEndNs) > 1'000'000)
            ++gapsInTheTimeline;
        if (madeFrames > 0 && sound.resampling())
            timelineEndNs = placedNs + madeFrames * 1'000'000'000 / kRate;
        outFrames += madeFrames;

        // A dropped or repeated frame breaks the tone's curve: its second difference is at most
        // 0.0017 for this tone, a frame too many or too few makes it about 0.03. A restart
        // starts a new curve; a resampler that starts there fills its filter first.
        if (restart)
            continuous = 0;
        const auto* v = reinterpret_cast<const float*>(made->bytes.data());
        for (int64_t f = 0; f < madeFrames; ++f, ++continuous) {
            const float left = v[2 * f], right = v[2 * f + 1];
            badValue = badValue || !std::isfinite(left) || !std::isfinite(right);
            if (continuous >= 128) {
                const double bend = std::abs(static_cast<double>(left) - 2.0 * last[1] + last[0]);
                steepestBend = std::max(steepestBend, bend);
                clicks += bend > 0.006 ? 1 : 0;
            }
            last = {last[1], left};
        }
        ASSERT_FALSE(badValue) << "a value that is not a number after " << elapsed << " s";
    }

    std::printf("%s: %.1f h in %lld chunks (%lld of 1-2 frames), %lld restarts; %lld frames in, %lld out against "
                "%.0f the host clock spanned; placed at most %.2f ms off (%.2f ms once settled); steepest bend "
                "%.4f\n",
                c.name, c.hours, static_cast<long long>(chunks), static_cast<long long>(tinyChunks),
                static_cast<long long>(restarts), static_cast<long long>(inFrames), static_cast<long long>(outFrames),
                expectedOut, worstMs, worstSettledMs, steepestBend);
    EXPECT_EQ(clicks, 0) << "frames were dropped or repeated (steepest bend " << steepestBend << ")";
    if (c.drift != 0 || c.newRateAtRestart) {
        EXPECT_TRUE(resampled) << "the drift was never corrected";
    }
    EXPECT_EQ(gapsInTheTimeline, 0) << "the corrected sound jumped on its timeline";
    EXPECT_LT(worstSettledMs, 20.0) << "the sound moved off its capture times";
    EXPECT_LT(worstMs, 50.0);
    // The output is as long as the host time the sound spanned (what the drift took out), up
    // to what a restart leaves before the correction engages again and the filter holds back.
    const double slack = static_cast<double>(restarts + 1) * 0.03 * kRate;
    EXPECT_NEAR(static_cast<double>(outFrames), expectedOut, slack);
    EXPECT_LE(std::abs(static_cast<double>(outFrames - inFrames)), kMostDrift * static_cast<double>(inFrames) + slack);
}

}  // namespace
}  // namespace tarvo::test
