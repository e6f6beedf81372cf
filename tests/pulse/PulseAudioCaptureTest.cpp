// System sound captured from real PulseAudio servers: the one scripts/test starts (a null sink
// as the default output), private ones a test can take away, and none at all.
#include "PulseServers.h"
#include "TonePlayer.h"

#include "platform/AudioCapture.h"
#include "platform/Error.h"
#include "platform/MediaTime.h"
#include "platform/pulse/AudioClock.h"
#include "platform/pulse/PulseAudioCapture.h"
#include "platform/pulse/PulseServices.h"
#include "support/Printing.h"

#include <gtest/gtest.h>

#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tarvo::test {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kRate = 48000;

// Host time in nanoseconds, the same scale as the samples' presentation times, so the two can be
// subtracted directly.
int64_t nowNs() { return hostTimeNow().converted(kHostTimescale).value; }

// A timing report says where the server's indexes stood at its own time; when the capture reads
// it says nothing about when the sound was captured. A capture thread that runs late on a busy
// machine reads the answer late, and libpulse counts that wait as the report's transport time.
TEST(PulseTimingReport, SaysTheSameCaptureTimeHoweverLateItIsRead)
{
    struct Case {
        const char* name;
        int synchronizedClocks;
        pa_usec_t transportUsec;
        int64_t readLaterNs;  // the answer read this long after the server's time
    };
    const Case cases[] = {
        {"read at once", 1, 50, 50'000},
        {"read 30 ms late", 1, 30'000, 30'000'000},
        {"clocks not synchronized, timed from the request", 0, 4'000, 4'000'000},
    };
    constexpr int64_t kServerHostNs = 1'000'000'000'000;  // the host clock at the server's time
    const timeval serverWall{1'700'000'000, 250'000};
    for (const Case& c : cases) {
        pa_timing_info info{};
        info.timestamp = serverWall;
        info.synchronized_clocks = c.synchronizedClocks;
        info.transport_usec = c.transportUsec;
        info.source_usec = 5'000;
        info.sink_usec = 20'000;  // a monitor: its sink plays what is recorded 20 ms later
        info.write_index = 96'000;
        timeval wallNow = serverWall;
        wallNow.tv_usec += static_cast<suseconds_t>(c.readLaterNs / 1000);
        const pulse::TimingReport report = pulse::timingReportOf(info, wallNow, kServerHostNs + c.readLaterNs);
        EXPECT_EQ(report.writeIndex, 96'000) << c.name;
        EXPECT_EQ(report.takenNs - report.delayNs, kServerHostNs + 15'000'000) << c.name;
    }
}

struct Received {
    SampleBuffer::Ptr sample;
    int64_t atNs;  // host time when the handler got it
};

// What a capture hands over, collected from its thread.
class Collector {
public:
    AudioCapture::SampleHandler samples()
    {
        return [this](const SampleBuffer::Ptr& sample) {
            const int64_t at = nowNs();
            std::lock_guard lock(mutex_);
            received_.push_back({sample, at});
            frames_ += sample->sampleCount();
            changed_.notify_all();
        };
    }
    AudioCapture::FailureHandler failures()
    {
        return [this](std::exception_ptr error) {
            std::lock_guard lock(mutex_);
            failures_.push_back(describe(error));
            changed_.notify_all();
        };
    }
    bool waitForFrames(int64_t frames)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return frames_ >= frames; });
    }
    bool waitForSamples(std::size_t count)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return received_.size() >= count; });
    }
    bool waitForFailure()
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return !failures_.empty(); });
    }
    std::vector<Received> received() const
    {
        std::lock_guard lock(mutex_);
        return received_;
    }
    std::vector<std::string> failureTexts() const
    {
        std::lock_guard lock(mutex_);
        return failures_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Received> received_;
    int64_t frames_ = 0;
    std::vector<std::string> failures_;
};

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// "<sentence>（<the library's reason>）" with a reason that says something.
void expectSentenceWithCause(const std::string& text, const std::string& sentence)
{
    EXPECT_TRUE(startsWith(text, sentence + "（")) << text;
    // Sizes are in bytes. Being longer than the sentence and both brackets together means that at
    // least one byte of reason stands between them.
    EXPECT_TRUE(text.size() > sentence.size() + std::strlen("（）") && text.ends_with("）")) << text;
}

std::vector<float> leftChannel(const std::vector<Received>& received)
{
    std::vector<float> left;
    for (const auto& r : received) {
        const auto& bytes = r.sample->audioBlock()->bytes;
        // A frame is 8 bytes, a 4-byte float for the left channel and then one for the right, so a
        // step of 8 lands on left values. The bound ignores a partial frame at the end, and memcpy
        // reads the float without needing the bytes aligned.
        for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
            float value = 0;
            std::memcpy(&value, &bytes[at], 4);
            left.push_back(value);
        }
    }
    return left;
}

// Goertzel's algorithm: the strength of one frequency, found with two running values rather than a
// full Fourier transform. The result is not divided by the length, so compare results only for the
// same samples.
double goertzelPower(const std::vector<float>& x, double hertz)
{
    const double coefficient = 2 * std::cos(2 * M_PI * hertz / kRate);
    double s1 = 0, s2 = 0;
    for (float v : x) {
        const double s0 = v + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

// Each sound server of the test's own, with a null sink as its default output.
class OnEachServer : public testing::TestWithParam<SoundServer> {
protected:
    void SetUp() override
    {
        // A skip in SetUp() also keeps the test body from running, so the bodies can use server_
        // without checking it.
        if (const auto missing = privateServerMissing(GetParam()))
            GTEST_SKIP() << *missing;
        try {
            server_.emplace(std::vector<std::string>{"module-null-sink sink_name=out rate=48000"}, GetParam());
        } catch (const std::exception& error) {
            GTEST_SKIP() << nameOf(GetParam()) << " could not be started: " << error.what();
        }
        // Set before pactl runs: it, the player and the capture under test all find the private
        // server through this variable.
        address_.emplace("PULSE_SERVER", server_->address());
        ASSERT_EQ(std::system("pactl set-default-sink out"), 0);
    }

    std::optional<PrivatePulseServer> server_;
    // Declared after server_ and so destroyed before it: the old PULSE_SERVER is back before the
    // server is killed.
    std::optional<ScopedEnvironment> address_;
};

INSTANTIATE_TEST_SUITE_P(Servers, OnEachServer, testing::ValuesIn(kSoundServers),
                         [](const auto& info) { return std::string(nameOf(info.param)); });

TEST_P(OnEachServer, RecordsTheDefaultOutputWithContiguousHostTimes)
{
    TemporaryFolder folder;
    const auto tone = folder.path() / "tone.wav";
    writeToneWav(tone, 440, 3);

    Collector collector;
    auto capture = pulse::makeSystemAudioCapture();
    capture->start(collector.samples(), collector.failures());
    ChildProcess player({"paplay", tone.string()}, {}, folder.path() / "paplay.log");
    ASSERT_TRUE(collector.waitForFrames(kRate * 5 / 2)) << "less than 2.5 s of sound arrived";
    capture->stop();
    const auto received = collector.received();
    capture->stop();  // a second stop changes nothing
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(collector.received().size(), received.size()) << "samples arrived after stop() returned";
    EXPECT_TRUE(collector.failureTexts().empty());

    int64_t expectedNextNs = 0;
    for (std::size_t i = 0; i < received.size(); ++i) {
        const auto& sample = *received[i].sample;
        ASSERT_TRUE(sample.audioBlock());
        ASSERT_EQ(sample.audioBlock()->description, AudioStreamDescription::float32Stereo48k());
        ASSERT_EQ(sample.duration(), MediaTime::make(1, kRate));
        ASSERT_FALSE(sample.decodeTime().isValid());
        ASSERT_EQ(sample.presentationTime().timescale, kHostTimescale);
        const int64_t startNs = sample.presentationTime().value;
        if (i > 0) {
            ASSERT_NEAR(startNs, expectedNextNs, 1) << "chunk " << i << " does not follow the one before";
        }
        expectedNextNs = startNs + sample.sampleCount() * 1'000'000'000 / kRate;
        // A chunk ends about when it is handed over: the null sink's latency is a few ms.
        EXPECT_NEAR(static_cast<double>(expectedNextNs - received[i].atNs) / 1e6, 0.0, 100.0) << "chunk " << i;
    }

    const auto left = leftChannel(received);
    const auto loud = std::find_if(left.begin(), left.end(), [](float v) { return std::abs(v) > 0.05f; });
    ASSERT_GE(left.end() - loud, kRate / 2) << "the tone was not recorded";
    const std::vector<float> second(loud, loud + std::min<std::ptrdiff_t>(left.end() - loud, kRate));
    double bestHertz = 0, bestPower = -1;
    for (double hertz = 100; hertz <= 2000; hertz += 5) {
        const double power = goertzelPower(second, hertz);
        if (power > bestPower) {
            bestPower = power;
            bestHertz = hertz;
        }
    }
    EXPECT_EQ(bestHertz, 440);
    double energy = 0;
    for (float v : second)
        energy += double{v} * v;
    EXPECT_NEAR(std::sqrt(energy / static_cast<double>(second.size())), 0.5 / std::sqrt(2.0), 0.05)
        << "the tone's level changed on the way";
}

int64_t endNs(const SampleBuffer& sample)
{
    return sample.presentationTime().value + sample.sampleCount() * 1'000'000'000 / kRate;
}

// Sound is handed over in runs of about 100 ms; a stop between two of them hands over what has
// come since the last, so that the end of a recording keeps its sound.
TEST_P(OnEachServer, AStopHandsOverTheSoundThatHasCome)
{
    TemporaryFolder folder;
    const auto tone = folder.path() / "tone.wav";
    writeToneWav(tone, 440, 5);

    Collector collector;
    auto capture = pulse::makeSystemAudioCapture();
    capture->start(collector.samples(), collector.failures());
    ChildProcess player({"paplay", tone.string()}, {}, folder.path() / "paplay.log");
    ASSERT_TRUE(collector.waitForFrames(kRate)) << "less than 1 s of sound arrived";
    // Right after a hand-over, then well before the next is due.
    const std::size_t before = collector.received().size();
    ASSERT_TRUE(collector.waitForSamples(before + 1));
    const int64_t handedOverNs = endNs(*collector.received().back().sample);
    std::this_thread::sleep_for(80ms);
    capture->stop();
    const auto received = collector.received();
    const double afterMs = static_cast<double>(endNs(*received.back().sample) - handedOverNs) / 1e6;
    std::printf("the stop handed over %.1f ms of sound\n", afterMs);
    EXPECT_GT(afterMs, 20.0) << "the sound since the last hand-over was lost at the stop";
    EXPECT_TRUE(collector.failureTexts().empty());
}

// Where in a played file of noise each stretch of captured sound is. The monitor hands over
// the file's 16-bit samples exactly; four in a row name a place in ten seconds of noise.
class NoisePlaces {
public:
    NoisePlaces(const std::filesystem::path& wav)
    {
        std::ifstream in(wav, std::ios::binary);
        in.seekg(44);  // the header writeNoiseWav writes
        std::vector<int16_t> left;
        for (int16_t frame[2]; in.read(reinterpret_cast<char*>(frame), sizeof frame);)
            left.push_back(frame[0]);
        for (std::size_t i = 0; i + 4 <= left.size(); ++i)
            places_.emplace(keyOf(&left[i]), static_cast<int64_t>(i));
    }
    // The frame of the file that `left[i]` is, when it and the three after it are the file's.
    std::optional<int64_t> placeOf(const std::vector<float>& left, std::size_t i) const
    {
        if (i + 4 > left.size())
            return std::nullopt;
        int16_t values[4];
        for (int k = 0; k < 4; ++k)
            values[k] = static_cast<int16_t>(std::lround(left[i + static_cast<std::size_t>(k)] * 32768.0f));
        const auto found = places_.find(keyOf(values));
        if (found == places_.end())
            return std::nullopt;
        return found->second;
    }

private:
    static uint64_t keyOf(const int16_t* values)
    {
        uint64_t key = 0;
        for (int k = 0; k < 4; ++k)
            key = key << 16 | static_cast<uint16_t>(values[k]);
        return key;
    }
    std::unordered_map<uint64_t, int64_t> places_;
};

// For the sound a capture placed at `atNs`: when the file's first frame would have been
// captured by that placement (host time minus the file's time), from the chunk holding it.
std::optional<int64_t> fileStartAt(const std::vector<Received>& received, const NoisePlaces& places, int64_t atNs)
{
    for (const auto& r : received) {
        const int64_t startNs = r.sample->presentationTime().converted(kHostTimescale).value;
        if (atNs < startNs || atNs >= endNs(*r.sample))
            continue;
        const auto left = leftChannel({r});
        const auto i = static_cast<std::size_t>((atNs - startNs) * kRate / 1'000'000'000);
        const auto place = places.placeOf(left, i);
        if (!place)
            return std::nullopt;
        return startNs + static_cast<int64_t>(i) * 1'000'000'000 / kRate - *place * 1'000'000'000 / kRate;
    }
    return std::nullopt;
}

// How often sound came between two host times: hand-overs less than 20 ms apart count as one.
int arrivalsBetween(const std::vector<Received>& received, int64_t fromNs, int64_t untilNs)
{
    int arrivals = 0;
    int64_t lastNs = 0;
    for (const auto& r : received) {
        if (r.atNs >= fromNs && r.atNs < untilNs && (arrivals == 0 || r.atNs - lastNs > 20'000'000))
            ++arrivals;
        lastNs = r.atNs;
    }
    return arrivals;
}

// Paused, a capture hands its sound over in long fragments, which spares the server and this
// process most of their wake-ups. Resumed, the sound from the resume's first moment on lies
// where it lay before the pause against the file that plays all along, within what the
// capture's clock leaves anywhere: a cut there by capture time is as exact as anywhere else.
TEST_P(OnEachServer, AfterAResumeTheSoundLiesWhereItLayBeforeThePause)
{
    TemporaryFolder folder;
    const auto noise = folder.path() / "noise.wav";
    writeNoiseWav(noise, 15, 28);
    const NoisePlaces places(noise);

    Collector collector;
    auto capture = pulse::makeSystemAudioCapture();
    capture->start(collector.samples(), collector.failures());
    ChildProcess player({"paplay", noise.string()}, {}, folder.path() / "paplay.log");
    ASSERT_TRUE(collector.waitForFrames(kRate * 3 / 2)) << "less than 1.5 s of sound arrived";

    // Pauses of different lengths, each followed by a second and more of recording.
    struct Pause {
        int64_t fromNs;
        int64_t untilNs;
    };
    std::vector<Pause> pauses;
    for (const auto length : {2000ms, 700ms, 1300ms}) {
        const int64_t fromNs = nowNs();
        capture->setPaused(true);
        std::this_thread::sleep_for(length);
        pauses.push_back({fromNs, nowNs()});
        capture->setPaused(false);
        std::this_thread::sleep_for(1200ms);
    }
    const auto reached = [&] {
        const auto received = collector.received();
        return received.empty() ? 0 : endNs(*received.back().sample);
    };
    const int64_t lastResumeNs = pauses.back().untilNs;
    for (int i = 0; i < 200 && reached() < lastResumeNs + 1'100'000'000; ++i)
        std::this_thread::sleep_for(20ms);
    capture->stop();
    EXPECT_TRUE(collector.failureTexts().empty());
    const auto received = collector.received();
    ASSERT_GE(reached(), lastResumeNs + 1'100'000'000) << "the sound after the last resume did not come";

    // The file plays on without a break (paplay keeps two seconds queued), so each of its
    // frames is where the capture's time says: the same offset throughout. PipeWire's pulse
    // server keeps its stream as it was while paused, and its own reports move a monitor's
    // sound by up to 20-30 ms within seconds, paused or not: there the sound is only required
    // to be there from each resume on.
    const bool exact = GetParam() == SoundServer::pulseaudio;
    const double kClockLeavesMs = std::chrono::duration<double, std::milli>(pulse::AudioClockSettings{}.correctAbove).count();
    const auto before = fileStartAt(received, places, pauses.front().fromNs - 500'000'000);
    ASSERT_TRUE(before) << "the sound before the first pause is not the file's";
    for (std::size_t p = 0; p < pauses.size(); ++p) {
        const int64_t resumedNs = pauses[p].untilNs;
        for (const int64_t afterNs : {int64_t{0}, int64_t{20'000'000}, int64_t{100'000'000}, int64_t{1'000'000'000}}) {
            const auto after = fileStartAt(received, places, resumedNs + afterNs);
            ASSERT_TRUE(after) << "no sound of the file " << afterNs / 1'000'000 << " ms after resume " << p + 1;
            const double movedMs = static_cast<double>(*after - *before) / 1e6;
            std::printf("resume %zu + %.2f s: the sound lies %+.2f ms from where it lay before the first pause\n",
                        p + 1, static_cast<double>(afterNs) / 1e9, movedMs);
            // A single report places the flow after a resume; the capture's clock leaves an
            // error below its correction threshold as it is anywhere (1.3 ms seen).
            if (exact) {
                EXPECT_LE(std::abs(movedMs), kClockLeavesMs) << afterNs / 1'000'000 << " ms after resume " << p + 1;
            }
        }
        // From the resume to the next pause each chunk starts where the one before it ended,
        // or within the clock's slide of 0.5 % of its length.
        const int64_t untilNs = p + 1 < pauses.size() ? pauses[p + 1].fromNs : lastResumeNs + 1'000'000'000;
        int64_t expectedNs = 0;
        for (const auto& r : received) {
            const int64_t startNs = r.sample->presentationTime().converted(kHostTimescale).value;
            if (exact && startNs >= resumedNs && startNs < untilNs && expectedNs != 0) {
                EXPECT_LE(std::abs(startNs - expectedNs), (endNs(*r.sample) - startNs) / 200 + 1)
                    << "a step " << (startNs - resumedNs) / 1'000'000 << " ms after resume " << p + 1;
            }
            expectedNs = endNs(*r.sample);
        }
    }

    // Well inside the first pause: PulseAudio hands over half a second at a time, against ten
    // times a second before it. PipeWire's pulse server keeps the short fragments
    // (PulseAudioCapture).
    const Pause& first = pauses.front();
    const int64_t span = first.untilNs - first.fromNs - 600'000'000;
    const int paused = arrivalsBetween(received, first.untilNs - span, first.untilNs);
    const int recording = arrivalsBetween(received, first.fromNs - span, first.fromNs);
    std::printf("sound came %d times in %.1f s paused, %d times before the pause\n", paused,
                static_cast<double>(span) / 1e9, recording);
    if (exact) {
        EXPECT_LE(paused * 3, recording) << "the pause did not make the capture's fragments long";
    }
}

struct Playing {
    const char* name;
    bool plays;
    std::optional<std::chrono::milliseconds> buffered;  // the player's; none: the server's default
    bool preparedAhead;  // the sink has prepared a second or more of the player's sound
};

void PrintTo(const Playing& c, std::ostream* os) { *os << c.name; }

class SoundAlreadyPlaying : public testing::TestWithParam<Playing> {};

// A sink prepares as much of a player's buffer as the player lets it and hands that to its
// monitor before the capture joins: the capture says when its sound starts, and that is where
// its first chunk is, with the tone in it. What an idle sink prepared is silence, not worth
// waiting for.
TEST_P(SoundAlreadyPlaying, StartsWhereTheCaptureSaysItDoes)
{
    if (const auto missing = sharedServerMissing())
        GTEST_SKIP() << *missing;
    std::optional<TonePlayer> player;
    if (GetParam().plays)
        player.emplace(GetParam().buffered);
    // An idle null sink has prepared 2 s of silence, which plays before the player is heard;
    // then it prepares as much of the player's buffer as the player lets it.
    std::this_thread::sleep_for(2500ms);

    Collector collector;
    auto capture = pulse::makeSystemAudioCapture();
    capture->start(collector.samples(), collector.failures());
    const int64_t startedNs = nowNs();
    const int64_t soundStartsNs = capture->soundStartsAt().converted(kHostTimescale).value;
    const double waitMs = static_cast<double>(soundStartsNs - startedNs) / 1e6;
    std::printf("sound starts %.1f ms after the capture started\n", waitMs);
    if (GetParam().preparedAhead) {
        EXPECT_GT(waitMs, 1000.0) << "the sink had not prepared the player's buffer: this case proves nothing";
    } else {
        EXPECT_LT(waitMs, 100.0);
    }
    if (!player)
        return;

    ASSERT_TRUE(collector.waitForFrames(kRate / 10)) << "no sound arrived";
    capture->stop();
    const auto received = collector.received();
    const int64_t firstNs = received.front().sample->presentationTime().converted(kHostTimescale).value;
    const double firstMs = static_cast<double>(firstNs - soundStartsNs) / 1e6;
    EXPECT_LT(firstMs, 5.0) << "the capture has no sound where it said its sound starts";
    if (GetParam().preparedAhead) {
        EXPECT_GT(firstMs, -15.0) << "a picture would have waited longer than the sound needed";
    }
    // Unless the test's player ran dry then, and the sink played silence for as long.
    const auto at = [](int64_t ns) { return TonePlayer::Clock::time_point(std::chrono::nanoseconds(ns)); };
    const int64_t firstEndsNs = firstNs + received.front().sample->sampleCount() * 1'000'000'000 / kRate;
    const auto lost = player->silenceBetween(at(startedNs), at(firstEndsNs));
    const auto left = leftChannel({received.front()});
    if (lost < std::chrono::nanoseconds(firstEndsNs - firstNs)) {
        EXPECT_GT(*std::max_element(left.begin(), left.end()), 0.4f)
            << "the first chunk is not the tone; " << player->lossBetween(at(startedNs), at(firstEndsNs));
    }
}

INSTANTIATE_TEST_SUITE_P(Players, SoundAlreadyPlaying,
                         testing::Values(Playing{"longBuffer", true, std::nullopt, true},
                                         Playing{"shortBuffer", true, 20ms, false},
                                         Playing{"nothing", false, std::nullopt, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PulseAudioCapture, StopFromInsideTheHandlerEndsDelivery)
{
    if (const auto missing = sharedServerMissing())
        GTEST_SKIP() << *missing;
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    auto capture = pulse::makeSystemAudioCapture();
    capture->start(
        [&](const SampleBuffer::Ptr&) {
            capture->stop();
            std::lock_guard lock(mutex);
            ++calls;
            changed.notify_all();
        },
        [](std::exception_ptr) {});
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return calls > 0; }));
    }
    std::this_thread::sleep_for(200ms);
    std::lock_guard lock(mutex);
    EXPECT_EQ(calls, 1);
    // The capture is destroyed running on this thread; that must neither hang nor leak.
}

struct MissingServer {
    const char* name;
    const char* address;
};

class NoAudioServer : public testing::TestWithParam<MissingServer> {};

TEST_P(NoAudioServer, StartFailsWithAReadableReasonAndNoHandlerCall)
{
    ScopedEnvironment server("PULSE_SERVER", GetParam().address);
    Collector collector;
    auto capture = pulse::makeSystemAudioCapture();
    try {
        capture->start(collector.samples(), collector.failures());
        FAIL() << "started without an audio server";
    } catch (const PlatformError& error) {
        expectSentenceWithCause(error.description(), "无法连接系统声音服务");
    }
    capture->stop();
    EXPECT_TRUE(collector.received().empty());
    EXPECT_TRUE(collector.failureTexts().empty());
}

INSTANTIATE_TEST_SUITE_P(Addresses, NoAudioServer,
                         testing::Values(MissingServer{"missingSocket", "unix:/nonexistent/tarvo-test/pulse/native"},
                                         MissingServer{"refusedPort", "tcp:127.0.0.1:1"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PulseAudioCapture, ServerWithoutOutputsHasNothingToRecord)
{
    if (!haveProgram("pulseaudio"))
        GTEST_SKIP() << "pulseaudio is not installed";
    // PipeWire's PulseAudio server always has an output (a null one when there is no other).
    PrivatePulseServer server({});
    ScopedEnvironment address("PULSE_SERVER", server.address());
    auto capture = pulse::makeSystemAudioCapture();
    try {
        capture->start([](const SampleBuffer::Ptr&) {}, [](std::exception_ptr) {});
        FAIL() << "started on a server without outputs";
    } catch (const PlatformError& error) {
        expectSentenceWithCause(error.description(), "没有可录制的系统声音");
    }
}

TEST_P(OnEachServer, ServerGoingAwayEndsTheCaptureWithOneFailure)
{
    Collector collector;
    auto capture = pulse::makeSystemAudioCapture();
    capture->start(collector.samples(), collector.failures());
    ASSERT_TRUE(collector.waitForFrames(kRate / 10)) << "no sound arrived from the private server";

    server_->kill();
    ASSERT_TRUE(collector.waitForFailure()) << "losing the server went unreported";
    capture->stop();
    const auto failures = collector.failureTexts();
    ASSERT_EQ(failures.size(), 1u);
    expectSentenceWithCause(failures.front(), "系统声音服务已断开");
}

}  // namespace
}  // namespace tarvo::test
