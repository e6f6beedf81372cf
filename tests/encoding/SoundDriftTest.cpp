// A sound card whose clock runs off the host clock: the writer measures the source's rate
// against its capture times and stretches its sound, so that over minutes every moment stays
// where it was captured, the track stays one continuous sound (no click), and a source whose
// clock is right is passed on bit for bit.
#include "encoding/FakeWriterFixture.h"

#include <cmath>
#include <cstring>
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
                                                fakeWriterFactory(script), true);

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

}  // namespace
}  // namespace tarvo::test
