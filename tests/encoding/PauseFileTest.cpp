// Pausing and resuming, read back from real files: the real FFmpeg writer gets pictures at 30
// fps and sound that arrives 50 ms late (as a sound server delivers it), with a flash and a beep
// at the same capture times; pauses and resumes come in between. The file must hold exactly the
// recorded stretches, back to back, with every flash and its beep where they belong.
#include "platform/ffmpeg/FFmpegServices.h"
#include "support/MovieAnalysis.h"
#include "encoding/Finishing.h"
#include "support/MovieFile.h"
#include "support/ProductBackends.h"
#include "support/Samples.h"
#include "support/WatchedAssetWriter.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace tarvo::test {
namespace {

constexpr int kWidth = 64;
constexpr int kHeight = 36;
constexpr int kFps = 30;
constexpr int kRate = 48000;
constexpr int64_t kChunk = 480;  // sound arrives in 10 ms pieces
constexpr double kSoundLate = 0.05;
// A beep and a flash every half second, on a picture's capture time.
constexpr int kFirstBeepFrame = 10;
constexpr int kBeepEveryFrames = 15;
constexpr double kBeepSeconds = 0.04;

bool isBeepFrame(int64_t frame) { return frame >= kFirstBeepFrame && (frame - kFirstBeepFrame) % kBeepEveryFrames == 0; }

// Sound from sample `first` on: silence, and a 1 kHz beep from each beep frame's time on.
SampleBuffer::Ptr soundFrom(int64_t first)
{
    auto block = std::make_shared<AudioBlock>();
    block->description = AudioStreamDescription::float32Stereo48k();
    std::vector<float> pcm(static_cast<std::size_t>(kChunk) * 2, 0.0f);
    for (int64_t i = 0; i < kChunk; ++i) {
        const int64_t sample = first + i;
        const int64_t frame = sample * kFps / kRate;
        const int64_t sinceFrame = sample - frame * kRate / kFps;
        if (isBeepFrame(frame) && sinceFrame < static_cast<int64_t>(kBeepSeconds * kRate)) {
            const auto v = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000.0 * double(sample) / kRate));
            pcm[2 * i] = v;
            pcm[2 * i + 1] = v;
        }
    }
    block->bytes.resize(pcm.size() * sizeof(float));
    std::memcpy(block->bytes.data(), pcm.data(), block->bytes.size());
    return SampleBuffer::makeAudio(std::move(block),
                                   SampleTiming{MediaTime::make(1, kRate), MediaTime::make(first, kRate),
                                                MediaTime::invalid()});
}

struct Pause {
    double at;
    std::optional<double> resumeAt;  // none: stopped while paused
};

struct Case {
    const char* name;
    std::vector<Pause> pauses;
    double stopAt;
};

class PauseFile : public ::testing::TestWithParam<Quality> {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "tarvo-pause-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    // Records the case; returns the capture frames that should be in the file, in order.
    std::vector<int64_t> record(const Case& c, const fs::path& file)
    {
        auto inputs = std::make_shared<WatchedInputs>();
        MovieWriter writer(file, kWidth, kHeight, kFps, GetParam(), true,
                           movieBackendWith(watchedWriterFactory(ffmpeg::makeAssetWriter, inputs)));
        const auto dark = solidPicture(kWidth, kHeight, 40, 40, 40);
        const auto white = solidPicture(kWidth, kHeight, 255, 255, 255);
        // What the user must never see: pictures taken while paused.
        const auto paused = solidPicture(kWidth, kHeight, 0, 0, 255);

        std::vector<int64_t> kept;
        bool isPaused = false;
        std::size_t nextEvent = 0;  // pauses and resumes, in order
        std::vector<std::pair<double, bool>> events;
        for (const Pause& p : c.pauses) {
            events.emplace_back(p.at, true);
            if (p.resumeAt)
                events.emplace_back(*p.resumeAt, false);
        }
        int64_t soundAt = 0;
        const auto feed = [&](const SampleBuffer::Ptr& sample, StreamOutputType type) {
            inputs->waitUntilReady(type == StreamOutputType::screen ? MediaType::video : MediaType::audio);
            writer.queue().sync([&] { writer.append(sample, type); });
        };
        for (int64_t frame = 0; frame * 1.0 / kFps < c.stopAt; ++frame) {
            const double t = double(frame) / kFps;
            while (nextEvent < events.size() && events[nextEvent].first <= t) {
                const auto [at, pause] = events[nextEvent++];
                const MediaTime when = MediaTime::make(std::llround(at * kRate), kRate);
                writer.queue().sync([&] { pause ? writer.pause(when) : writer.resume(when); });
                isPaused = pause;
            }
            // The sound server hands over sound a little after it was captured.
            for (; double(soundAt + kChunk) / kRate <= t - kSoundLate; soundAt += kChunk)
                feed(soundFrom(soundAt), StreamOutputType::audio);
            const auto& picture = isPaused ? paused : isBeepFrame(frame) ? white : dark;
            feed(screenSample(MediaTime::make(frame, kFps), picture), StreamOutputType::screen);
            if (!isPaused)
                kept.push_back(frame);
        }
        for (; double(soundAt) / kRate < c.stopAt; soundAt += kChunk)
            feed(soundFrom(soundAt), StreamOutputType::audio);
        const auto counts = countsOf(finishAndWait(writer, MediaTime::make(std::llround(c.stopAt * kRate), kRate)));
        EXPECT_EQ(counts.frames, static_cast<int64_t>(kept.size()));
        EXPECT_EQ(counts.dropped, 0);
        return kept;
    }

    fs::path folder_;
};

const std::vector<Case> kCases = {
    {"three short pauses", {{0.9, 1.1}, {1.9, 2.1}, {2.9, 3.1}}, 4.0},
    {"a long pause", {{1.2, 6.2}}, 7.5},
    {"a pause right after the start, and a stop while paused", {{0.02, 1.0}, {2.95, std::nullopt}}, 3.0},
    {"fifty pauses", {}, 26.0},
};

std::vector<Pause> fiftyPauses()
{
    std::vector<Pause> pauses;
    // Between the beeps, so that none is cut in two.
    for (int i = 0; i < 50; ++i)
        pauses.push_back({0.45 + 0.5 * i, 0.65 + 0.5 * i});
    return pauses;
}

TEST_P(PauseFile, HoldsTheRecordedStretchesBackToBackWithSoundInStep)
{
    for (Case c : kCases) {
        if (c.pauses.empty())
            c.pauses = fiftyPauses();
        SCOPED_TRACE(c.name);
        const fs::path file = folder_ / ("pause." + std::string(GetParam().fileExtension()));
        const std::vector<int64_t> kept = record(c, file);
        ASSERT_FALSE(kept.empty());
        const double length = double(kept.size()) / kFps;

        // The file is as long as what was recorded, picture and sound alike.
        const ProbedPackets video = probeVideoPackets(file);
        const ProbedPackets audio = probeSoundPackets(file);
        EXPECT_NEAR(video.trackSeconds, length, 0.002);
        EXPECT_NEAR(audio.trackSeconds, length, 1.0 / kFps);
        if (GetParam() == Quality::editing) {
            EXPECT_EQ(video.timeToSampleEntries, 1) << "one picture per slot, across the pauses";
            EXPECT_EQ(video.packets.size(), kept.size());
        }

        // Each picture shows the recorded frame of its place: the stretches follow each other
        // one frame apart, and nothing taken while paused is there.
        int wrong = 0;
        forEachPicture(file, [&](double seconds, const PixelBuffer& picture) {
            const auto index = static_cast<std::size_t>(std::floor(seconds * kFps + 1e-3));
            ASSERT_LT(index, kept.size()) << "a picture at " << seconds << " s";
            const double expected = isBeepFrame(kept[index]) ? 255 : 40;
            if (std::abs(meanLevel(picture, 0, 0, kWidth, kHeight) - expected) > 12 && wrong++ < 5)
                ADD_FAILURE() << "at " << seconds << " s: level " << meanLevel(picture, 0, 0, kWidth, kHeight)
                              << ", expected frame " << kept[index] << " (" << expected << ")";
        });

        // Every beep of a recorded stretch is where its flash is, and no other.
        std::vector<double> expectedBeeps;
        for (std::size_t i = 0; i < kept.size(); ++i)
            if (isBeepFrame(kept[i]))
                expectedBeeps.push_back(double(i) / kFps);
        const auto beeps = soundOnsets(readSound(file), 0.2f, 0.1);
        ASSERT_EQ(beeps.size(), expectedBeeps.size());
        for (std::size_t i = 0; i < beeps.size(); ++i)
            EXPECT_NEAR(beeps[i], expectedBeeps[i], 0.005) << "beep " << i;
        fs::remove(file);
    }
}

INSTANTIATE_TEST_SUITE_P(Presets, PauseFile, ::testing::Values(Quality::clear, Quality::editing),
                         [](const auto& info) { return info.param == Quality::editing ? "editing" : "clear"; });

}  // namespace
}  // namespace tarvo::test
