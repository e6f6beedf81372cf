// The sound of chosen applications, recorded from real sound servers of the test's own (PulseAudio
// and PipeWire's PulseAudio server), with players of distinct tones under distinct names.
#include "PulseServers.h"

#include "platform/AudioCapture.h"
#include "platform/Error.h"
#include "platform/MediaTime.h"
#include "platform/pulse/ApplicationSoundMix.h"
#include "platform/pulse/PulseServices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarvo::test {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kRate = 48000;

int64_t nowNs() { return hostTimeNow().converted(kHostTimescale).value; }

// The run a capture hands out, as one left channel from its first frame's host time, checked to
// be contiguous as it comes.
class RunCollector {
public:
    AudioCapture::SampleHandler samples()
    {
        return [this](const SampleBuffer::Ptr& sample) {
            std::lock_guard lock(mutex_);
            const int64_t startNs = sample->presentationTime().converted(kHostTimescale).value;
            if (!startNs_)
                startNs_ = startNs;
            const int64_t expectedNs = *startNs_ + static_cast<int64_t>(left_.size()) * 1'000'000'000 / kRate;
            if (std::llabs(startNs - expectedNs) > 1'000'000)
                gaps_.push_back(startNs - expectedNs);
            const auto& bytes = sample->audioBlock()->bytes;
            for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
                float value = 0;
                std::memcpy(&value, &bytes[at], 4);
                left_.push_back(value);
            }
        };
    }
    AudioCapture::FailureHandler failures()
    {
        return [this](std::exception_ptr error) {
            std::lock_guard lock(mutex_);
            failures_.push_back(describe(error));
        };
    }
    std::vector<float> left() const
    {
        std::lock_guard lock(mutex_);
        return left_;
    }
    int64_t startNs() const
    {
        std::lock_guard lock(mutex_);
        return startNs_.value_or(0);
    }
    std::vector<int64_t> gaps() const
    {
        std::lock_guard lock(mutex_);
        return gaps_;
    }
    std::vector<std::string> failureTexts() const
    {
        std::lock_guard lock(mutex_);
        return failures_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<int64_t> startNs_;
    std::vector<float> left_;
    std::vector<int64_t> gaps_;
    std::vector<std::string> failures_;
};

// The level of a tone in a stretch, in dBFS of its amplitude (Goertzel over the stretch).
double toneLevelDb(const std::vector<float>& x, std::size_t from, std::size_t count, double hertz)
{
    count = std::min(count, x.size() > from ? x.size() - from : 0);
    if (count == 0)
        return -200;
    const double coefficient = 2 * std::cos(2 * M_PI * hertz / kRate);
    double s1 = 0, s2 = 0;
    for (std::size_t i = from; i < from + count; ++i) {
        const double s0 = x[i] + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    const double amplitude = 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(count);
    return 20 * std::log10(std::max(amplitude, 1e-10));
}

// The first frame from `from` on whose 10 ms around it hold the tone at least at -20 dBFS; -1 when none.
int64_t firstFrameWithTone(const std::vector<float>& x, std::size_t from, double hertz)
{
    constexpr std::size_t kWindow = kRate / 100;
    for (std::size_t at = from; at + kWindow <= x.size(); at += kWindow / 4)
        if (toneLevelDb(x, at, kWindow, hertz) > -20)
            return static_cast<int64_t>(at);
    return -1;
}

struct Tone {
    const char* application;
    double hertz;
};
constexpr Tone kGame{"Game", 440}, kChat{"Chat", 700}, kMusic{"Music Player", 1100};

// Each sound server of the test's own, with a null sink as its default output and a second
// output to move players to.
class ApplicationSound : public testing::TestWithParam<SoundServer> {
protected:
    void SetUp() override
    {
        if (const auto missing = privateServerMissing(GetParam()))
            GTEST_SKIP() << *missing;
        try {
            server_.emplace(std::vector<std::string>{"module-null-sink sink_name=out rate=48000",
                                                     "module-null-sink sink_name=other rate=48000"},
                            GetParam());
        } catch (const std::exception& error) {
            GTEST_SKIP() << nameOf(GetParam()) << " could not be started: " << error.what();
        }
        address_.emplace("PULSE_SERVER", server_->address());
        ASSERT_EQ(std::system("pactl set-default-sink out"), 0);
    }

    // A player of `tone` under its application's name, for `seconds`. With `latencyMs`, what it
    // writes plays that soon, so the time it started says when it is heard; without, it keeps the
    // server's default buffer, which never runs dry on a busy machine.
    std::unique_ptr<ChildProcess> play(const Tone& tone, double seconds, std::optional<int> latencyMs = std::nullopt)
    {
        const auto file = folder_.path() / (std::string(tone.application) + std::to_string(players_++) + ".wav");
        writeToneWav(file, tone.hertz, seconds);
        std::vector<std::string> options{"--property=application.name=" + std::string(tone.application)};
        if (latencyMs)
            options.push_back("--latency-msec=" + std::to_string(*latencyMs));
        return startPlayer(file, options, folder_.path() / "player.log");
    }

    TemporaryFolder folder_;
    int players_ = 0;
    std::optional<PrivatePulseServer> server_;
    std::optional<ScopedEnvironment> address_;
};

INSTANTIATE_TEST_SUITE_P(Servers, ApplicationSound, testing::ValuesIn(kSoundServers),
                         [](const auto& info) { return std::string(nameOf(info.param)); });

TEST_P(ApplicationSound, ListsThePlayingApplicationsOnceEach)
{
    const auto game = play(kGame, 10);
    const auto chat = play(kChat, 10);
    const auto chatAgain = play(kChat, 10);
    std::this_thread::sleep_for(300ms);  // startPlayer returns once the first stream is there
    std::vector<std::string> names;
    for (const SoundApplication& application : pulse::listSoundApplications()) {
        names.push_back(application.name);
        EXPECT_FALSE(application.binary.empty()) << application.name;
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Chat", "Game"}));
}

// Only the chosen applications' tones are in the run. A tone that the sink played with a hole
// (a player starved on a busy machine) spreads clicks over every frequency, 60-80 dB below it;
// a stream that leaked into the run would be at its own level.
TEST_P(ApplicationSound, HoldsOnlyTheChosenApplications)
{
    struct Case {
        std::vector<std::string> chosen;
        std::vector<Tone> heard;
        std::vector<Tone> absent;
    };
    const Case cases[] = {
        {{"game"}, {kGame}, {kChat, kMusic}},
        {{"CHAT", "music player"}, {kChat, kMusic}, {kGame}},
    };
    const auto game = play(kGame, 30);
    const auto chat = play(kChat, 30);
    const auto music = play(kMusic, 30);
    std::this_thread::sleep_for(300ms);
    for (const Case& c : cases) {
        RunCollector collector;
        auto capture = pulse::makeComputerSoundCapture(c.chosen);
        capture->start(collector.samples(), collector.failures());
        std::this_thread::sleep_for(3s);
        capture->stop();
        EXPECT_TRUE(capture->heardChosenSound());
        const auto left = collector.left();
        ASSERT_GE(left.size(), static_cast<std::size_t>(kRate)) << c.chosen.front();
        EXPECT_TRUE(collector.gaps().empty()) << "the run has gaps";
        EXPECT_TRUE(collector.failureTexts().empty());
        // A second in the middle: each heard tone near its level (half of full scale: -6 dBFS).
        const std::size_t from = left.size() / 2 - kRate / 2;
        for (const Tone& tone : c.heard)
            EXPECT_GT(toneLevelDb(left, from, kRate, tone.hertz), -12) << tone.application;
        for (const Tone& tone : c.absent)
            EXPECT_LT(toneLevelDb(left, from, kRate, tone.hertz), -50) << tone.application;
    }
}

// Chosen but not yet playing: silence until it starts, then its sound; a stream that ends and a
// new one that starts are followed; after it quits the run goes on, silent.
TEST_P(ApplicationSound, FollowsTheApplicationsStreamsAsTheyComeAndGo)
{
    // Short buffers: the sink then plays what it is given within tens of milliseconds, rather
    // than after the seconds a long buffer lets it prepare ahead.
    const auto chat = play(kChat, 30, 50);
    RunCollector collector;
    auto capture = pulse::makeComputerSoundCapture({"Game"});
    capture->start(collector.samples(), collector.failures());
    const int64_t originNs = capture->soundStartsAt().converted(kHostTimescale).value;
    std::this_thread::sleep_for(1500ms);

    auto game = play(kGame, 30, 50);
    const int64_t firstStartNs = nowNs();
    std::this_thread::sleep_for(1500ms);
    game.reset();  // the stream ends
    const int64_t endedNs = nowNs();
    game = play(kGame, 30, 50);  // and a new one starts
    const int64_t secondStartNs = nowNs();
    std::this_thread::sleep_for(1500ms);
    game.reset();  // the application quits
    const int64_t quitNs = nowNs();
    std::this_thread::sleep_for(1500ms);
    capture->stop();

    const auto left = collector.left();
    EXPECT_TRUE(collector.gaps().empty()) << "the run has gaps";
    EXPECT_TRUE(collector.failureTexts().empty());
    EXPECT_EQ(collector.startNs(), originNs);
    const auto frameAt = [&](int64_t ns) { return static_cast<std::size_t>((ns - collector.startNs()) * kRate / 1'000'000'000); };
    ASSERT_GE(left.size(), frameAt(quitNs + 1'000'000'000));
    // Only the other application plays until then: nothing of it is in the run (-90 dBFS).
    const auto peak = [&](std::size_t from, std::size_t to) {
        float most = 0;
        for (std::size_t i = from; i < std::min(to, left.size()); ++i)
            most = std::max(most, std::abs(left[i]));
        return most;
    };
    EXPECT_LT(peak(0, frameAt(firstStartNs)), 3.2e-5f) << "sound before the application played";
    // A player's sound reaches the sink a little after its stream is there; the stream is
    // followed well within half a second of it.
    const int64_t first = firstFrameWithTone(left, frameAt(firstStartNs - 100'000'000), kGame.hertz);
    ASSERT_GE(first, 0) << "the application's first stream was not recorded";
    EXPECT_LT(static_cast<double>(first) / kRate - static_cast<double>(firstStartNs - collector.startNs()) / 1e9, 0.5);
    const int64_t second = firstFrameWithTone(left, frameAt(endedNs + 50'000'000), kGame.hertz);
    ASSERT_GE(second, 0) << "the restarted stream was not followed";
    EXPECT_LT(static_cast<double>(second) / kRate - static_cast<double>(secondStartNs - collector.startNs()) / 1e9, 0.5);
    EXPECT_LT(peak(frameAt(quitNs + 300'000'000), frameAt(quitNs + 1'200'000'000)), 3.2e-5f)
        << "sound after the application quit";
}

TEST_P(ApplicationSound, FollowsAnApplicationMovedToAnotherOutput)
{
    const auto game = play(kGame, 30, 50);
    RunCollector collector;
    auto capture = pulse::makeComputerSoundCapture({"Game"});
    capture->start(collector.samples(), collector.failures());
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(std::system("for i in $(pactl list short sink-inputs | cut -f1); do pactl move-sink-input $i other; done"), 0);
    const int64_t movedNs = nowNs();
    std::this_thread::sleep_for(2500ms);
    capture->stop();
    const auto left = collector.left();
    const auto frameAt = [&](int64_t ns) { return static_cast<std::size_t>((ns - collector.startNs()) * kRate / 1'000'000'000); };
    ASSERT_GE(left.size(), frameAt(movedNs + 2'000'000'000));
    EXPECT_GT(toneLevelDb(left, frameAt(movedNs + 1'000'000'000), kRate / 2, kGame.hertz), -12)
        << "the application's sound on its new output was not recorded";
}

TEST_P(ApplicationSound, SaysWhenTheChosenApplicationMadeNoSound)
{
    const auto chat = play(kChat, 10);
    RunCollector collector;
    auto capture = pulse::makeComputerSoundCapture({"Game"});
    capture->start(collector.samples(), collector.failures());
    std::this_thread::sleep_for(1s);
    capture->stop();
    EXPECT_FALSE(capture->heardChosenSound());
    EXPECT_GE(collector.left().size(), static_cast<std::size_t>(kRate / 2)) << "silence is still handed out";
}

TEST(ApplicationSoundWithoutServer, StartAndListSayThereIsNoServer)
{
    TemporaryFolder nowhere;
    const ScopedEnvironment address("PULSE_SERVER", "unix:" + (nowhere.path() / "none").string());
    EXPECT_THROW(pulse::listSoundApplications(), PlatformError);
    RunCollector collector;
    auto capture = pulse::makeComputerSoundCapture({"Game"});
    EXPECT_THROW(capture->start(collector.samples(), collector.failures()), PlatformError);
}

// The run's frames from each stream land where their capture times put them, so a stream that
// stops leaves silence there and never shifts what follows.
TEST(ApplicationSoundMix, PlacesStreamsByCaptureTimeAndFillsWhatNoneCovers)
{
    constexpr int64_t kOrigin = 1'000'000'000;
    constexpr int64_t kMs = 1'000'000;
    pulse::ApplicationSoundMix mix(kOrigin);
    const auto frames = [](int count, float value) { return std::vector<float>(static_cast<std::size_t>(count) * 2, value); };
    mix.add(1, kOrigin - 10 * kMs, frames(960, 0.25f));       // 20 ms from 10 ms before the origin: half is left out
    mix.add(2, kOrigin + 5 * kMs, frames(240, 0.5f));         // a second stream on top
    mix.add(1, kOrigin + 10 * kMs + 300'000, frames(480, 0.25f));  // noise within 2 ms: follows on directly
    mix.add(3, kOrigin + 40 * kMs, frames(48, 1.0f));
    mix.add(2, kOrigin + 40 * kMs, frames(48, 1.0f));         // together past full scale
    const std::vector<float> run = mix.take(kOrigin + 50 * kMs);
    ASSERT_EQ(run.size(), 4800u);
    const auto at = [&](int frame) { return run[static_cast<std::size_t>(frame) * 2]; };
    EXPECT_FLOAT_EQ(at(0), 0.25f);
    EXPECT_FLOAT_EQ(at(239), 0.25f);
    EXPECT_FLOAT_EQ(at(240), 0.75f);
    EXPECT_FLOAT_EQ(at(479), 0.75f);
    EXPECT_FLOAT_EQ(at(480), 0.25f);
    EXPECT_FLOAT_EQ(at(959), 0.25f);
    EXPECT_FLOAT_EQ(at(960), 0.0f) << "what no stream covers is silent";
    EXPECT_FLOAT_EQ(at(1920), 1.0f) << "a sum past full scale is held there";
    EXPECT_FLOAT_EQ(at(1968), 0.0f);
    EXPECT_EQ(mix.nextNs(), kOrigin + 50 * kMs);
    EXPECT_TRUE(mix.heardSound());
    mix.add(1, kOrigin + 45 * kMs, frames(480, 0.5f));  // 5 ms already handed out, 5 ms to come
    const std::vector<float> next = mix.take(kOrigin + 60 * kMs);
    ASSERT_EQ(next.size(), 960u);
    EXPECT_FLOAT_EQ(next[0], 0.5f);
    EXPECT_FLOAT_EQ(next[2 * 239], 0.5f);
    EXPECT_FLOAT_EQ(next[2 * 240], 0.0f);
}

}  // namespace
}  // namespace tarvo::test
