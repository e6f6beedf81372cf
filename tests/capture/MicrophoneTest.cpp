// A microphone beside the system sound, on a private sound server (PulseAudio, and PipeWire
// with its PulseAudio server) whose input is a remapped monitor of a second null sink (so it is
// an input, not a monitor) playing another pitch than the system sound: which pitch lands on
// which track, the tracks' lengths, the voice from the first picture when the input hands it
// over late, an input missing at the start and one removed while recording; and each source's
// sound in step with the picture.

#include "platform/AudioCapture.h"
#include "platform/ffmpeg/FFmpegServices.h"
#include "platform/pulse/PulseServices.h"
#include "support/FlashBeepSource.h"
#include "support/FlashBeepSync.h"
#include "support/MovieAnalysis.h"
#include "support/MovieFile.h"
#include "RealRecorder.h"
#include "session/SessionFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

namespace tarvo::test {
namespace {

constexpr double kSystemHz = 440;
constexpr double kVoiceHz = 1000;

// A second of sound from the middle of a track.
std::span<const float> middleSecond(const Sound& sound)
{
    const auto second = static_cast<std::size_t>(sound.rate);
    if (sound.left.size() < 2 * second)
        return {};
    return std::span<const float>(sound.left).subspan(sound.left.size() / 2 - second / 2, second);
}

class Microphone : public RealRecorderTest {
protected:
    // Skips the test when the server cannot be had here.
    void startServer(SoundServer server)
    {
        if (const char* display = std::getenv("DISPLAY"); !display || !*display)
            GTEST_SKIP() << "needs the test X server (run through scripts/test)";
        if (const auto missing = privateServerMissing(server))
            GTEST_SKIP() << *missing;
        if (!haveProgram("paplay"))
            GTEST_SKIP() << "paplay is not installed";
        try {
            sound_.emplace(std::vector<std::string>{"module-null-sink sink_name=out rate=48000",
                                                    "module-null-sink sink_name=voice rate=48000",
                                                    "module-remap-source source_name=mic master=voice.monitor "
                                                    "source_properties=device.description=TestMic"},
                           server);
        } catch (const std::exception& error) {
            GTEST_SKIP() << nameOf(server) << " could not be started: " << error.what();
        }
        server_ = server;
        address_.emplace("PULSE_SERVER", sound_->address());
        ASSERT_EQ(std::system("pactl set-default-sink out && pactl set-default-source mic"), 0);
    }

    // The system sound's tone into "out", the voice's into the input's sink.
    void playBoth()
    {
        const auto system = root.path() / "system.wav";
        const auto voice = root.path() / "voice.wav";
        writeToneWav(system, kSystemHz, 30);
        writeToneWav(voice, kVoiceHz, 30);
        systemPlayer_ = startPlayer(system, {"--device=out", "--latency-msec=50", "--property=application.name=Game"},
                                    root.path() / "system.log");
        voicePlayer_ = startPlayer(voice, {"--device=voice", "--latency-msec=50"}, root.path() / "voice.log");
        // What PulseAudio's null sinks rendered ahead goes: the tones are heard from now on.
        // PipeWire's render a quantum at a time; and there a suspended "voice" leaves the
        // remapped input silent for good (its loopback is not started again).
        ASSERT_EQ(std::system("pactl suspend-sink out 1 && pactl suspend-sink out 0"), 0);
        if (server_ == SoundServer::pulseaudio) {
            ASSERT_EQ(std::system("pactl suspend-sink voice 1 && pactl suspend-sink voice 0"), 0);
        }
    }

    SoundServer server_ = SoundServer::pulseaudio;
    std::optional<PrivatePulseServer> sound_;
    std::optional<ScopedEnvironment> address_;
    std::unique_ptr<ChildProcess> systemPlayer_;
    std::unique_ptr<ChildProcess> voicePlayer_;
};

class MicrophoneOn : public Microphone, public ::testing::WithParamInterface<SoundServer> {
protected:
    void SetUp() override { startServer(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(Servers, MicrophoneOn, ::testing::ValuesIn(kSoundServers),
                         [](const auto& info) { return std::string(nameOf(info.param)); });

TEST_P(MicrophoneOn, TheInputsAreListedWithoutMonitors)
{
    const auto inputs = pulse::listAudioInputs();
    ASSERT_EQ(inputs.size(), 1u) << "monitors of out and voice are no inputs";
    EXPECT_EQ(inputs.front().name, "mic");
    EXPECT_EQ(inputs.front().description, "TestMic");
}

// What one sound track must hold: its pitches, and the ones it must not.
struct Heard {
    std::vector<double> present;
    std::vector<double> absent;
};

struct TrackCase {
    const char* name;
    Quality quality;
    bool systemSound;
    std::vector<std::string> trackNames;  // the sound tracks' handler names, in order
    std::vector<Heard> heard;             // the same order
    std::vector<std::string> applications = {};  // whose sound the system sound is; none: all
};

void PrintTo(const TrackCase& c, std::ostream* os) { *os << c.name; }

class MicrophoneTracks : public Microphone,
                         public ::testing::WithParamInterface<std::tuple<SoundServer, TrackCase>> {
protected:
    void SetUp() override { startServer(std::get<0>(GetParam())); }
    const TrackCase& trackCase() const { return std::get<1>(GetParam()); }
};

// Players play the mix; only the editing preset keeps the two sources apart behind it.
INSTANTIATE_TEST_SUITE_P(Presets, MicrophoneTracks,
                         ::testing::Combine(::testing::ValuesIn(kSoundServers), ::testing::Values(TrackCase{"compatible",
                                                     Quality::compatible,
                                                     true,
                                                     {"SoundHandler"},
                                                     {{{kSystemHz, kVoiceHz}, {}}}},
                                           TrackCase{"editing",
                                                     Quality::editing,
                                                     true,
                                                     {"SoundHandler", "电脑声音", "麦克风"},
                                                     {{{kSystemHz, kVoiceHz}, {}},
                                                      {{kSystemHz}, {kVoiceHz}},
                                                      {{kVoiceHz}, {kSystemHz}}}},
                                           // The system output's player chosen: its track names it.
                                           TrackCase{"editingOneApplication",
                                                     Quality::editing,
                                                     true,
                                                     {"SoundHandler", "电脑声音（Game）", "麦克风"},
                                                     {{{kSystemHz, kVoiceHz}, {}},
                                                      {{kSystemHz}, {kVoiceHz}},
                                                      {{kVoiceHz}, {kSystemHz}}},
                                                     {"Game"}},
                                           // --no-audio --mic: the input alone, on one track.
                                           TrackCase{"microphoneAlone",
                                                     Quality::editing,
                                                     false,
                                                     {"SoundHandler"},
                                                     {{{kVoiceHz}, {kSystemHz}}}})),
                         [](const auto& info) {
                             return std::string(nameOf(std::get<0>(info.param))) + "_" +
                                    std::get<1>(info.param).name;
                         });

TEST_P(MicrophoneTracks, TheMixHasBothPitchesAndEachSourceTrackOnlyItsOwn)
{
    playBoth();
    makeRecorder();
    recorder->setQuality(trackCase().quality);
    recorder->setSystemSound(trackCase().systemSound);
    recorder->setSoundApplications(trackCase().applications);
    recorder->setMicrophone(true);
    recorder->setMicrophoneDevice("mic");
    ASSERT_TRUE(startRecording());
    keepRecording(3s);
    ASSERT_TRUE(stopRecording());
    EXPECT_EQ(recorder->error(), std::nullopt);
    ASSERT_EQ(movies().size(), 1u);
    const auto file = movies().front();

    const auto names = soundTrackNames(file);
    ASSERT_EQ(names.size(), trackCase().trackNames.size());
    for (std::size_t i = 1; i < names.size(); ++i)
        EXPECT_EQ(names[i], trackCase().trackNames[i]) << "sound track " << i + 1;

    const ProbedPackets picture = probeVideoPackets(file);
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_NEAR(probeSoundPackets(file, static_cast<int>(i)).trackSeconds, picture.trackSeconds, 0.05)
            << "sound track " << i + 1 << " against the picture";

    // Each tone is at half of full scale; where their peaks meet in the mix the limiter bends
    // them, and both stay well heard.
    for (std::size_t track = 0; track < names.size(); ++track) {
        const Sound sound = readSound(file, track);
        const auto middle = middleSecond(sound);
        ASSERT_FALSE(middle.empty()) << "sound track " << track + 1;
        for (const double hertz : trackCase().heard[track].present)
            EXPECT_GT(toneLevel(middle, hertz, sound.rate), 0.2) << "sound track " << track + 1 << " lacks " << hertz;
        for (const double hertz : trackCase().heard[track].absent)
            EXPECT_LT(toneLevel(middle, hertz, sound.rate), 0.02) << "sound track " << track + 1 << " has " << hertz;
    }
}

// The tones are at half of full scale; the meters read them from the server before a recording.
TEST_P(MicrophoneOn, TheMetersHearBothSourcesBeforeARecording)
{
    playBoth();
    makeRecorder();
    recorder->setMicrophone(true);
    recorder->setMicrophoneDevice("mic");
    recorder->watchLevels(true);
    const SoundMeters& meters = recorder->soundMeters();
    EXPECT_TRUE(runUntil([&] { return meters.system().value_or(0) > 0.4f && meters.microphone().value_or(0) > 0.4f; }))
        << "system " << meters.system().value_or(-1) << ", microphone " << meters.microphone().value_or(-1);
    recorder->watchLevels(false);
    EXPECT_EQ(meters.microphone(), std::nullopt);
}

// With one application chosen, the system sound's meter shows that application's sound only:
// silence while another plays, its tone once it is the one chosen.
TEST_P(MicrophoneOn, TheSystemMeterHearsOnlyTheChosenApplication)
{
    playBoth();  // Game on the system output
    makeRecorder();
    recorder->setMicrophone(true);
    recorder->setMicrophoneDevice("mic");
    recorder->setSoundApplications({"Chat"});
    recorder->watchLevels(true);
    const SoundMeters& meters = recorder->soundMeters();
    float loudest = 0;
    runUntil([&] {
        loudest = std::max(loudest, meters.system().value_or(0));
        return false;
    }, 1500ms);
    EXPECT_LT(loudest, 0.001f) << "the meter heard an application not chosen";
    recorder->setSoundApplications({"game"});
    EXPECT_TRUE(runUntil([&] { return meters.system().value_or(0) > 0.4f; }))
        << "system " << meters.system().value_or(-1);
    recorder->watchLevels(false);
}

TEST_P(MicrophoneOn, APauseKeepsEveryTrackAsLongAsThePicture)
{
    playBoth();
    makeRecorder();
    recorder->setQuality(Quality::editing);
    recorder->setMicrophone(true);
    recorder->setMicrophoneDevice("mic");
    ASSERT_TRUE(startRecording());
    keepRecording(1500ms);
    recorder->pause();
    keepRecording(1s);
    recorder->resume();
    keepRecording(1500ms);
    ASSERT_TRUE(stopRecording());
    ASSERT_EQ(movies().size(), 1u);
    const auto file = movies().front();
    const double picture = probeVideoPackets(file).trackSeconds;
    EXPECT_NEAR(picture, 3.0, 0.5) << "the paused second is not in the file";
    ASSERT_EQ(soundTrackNames(file).size(), 3u);
    for (int track = 0; track < 3; ++track)
        EXPECT_NEAR(probeSoundPackets(file, track).trackSeconds, picture, 0.05) << "sound track " << track + 1;
}

TEST_P(MicrophoneOn, AMissingInputRefusesTheStartBeforeTheCountdownNamingIt)
{
    makeRecorder();
    recorder->setCountdownEnabled(true);
    recorder->setMicrophone(true);
    recorder->setMicrophoneDevice("usb-headset");
    bool counted = false;
    QObject::connect(recorder.get(), &Recorder::changed,
                     [&] { counted = counted || recorder->phase() == Phase::countdown; });
    EXPECT_FALSE(startRecording());
    EXPECT_FALSE(counted) << "the countdown ran before the refusal";
    ASSERT_TRUE(recorder->error());
    EXPECT_NE(recorder->error()->find("usb-headset"), std::string::npos) << *recorder->error();
    EXPECT_TRUE(movies().empty());
}

TEST_P(MicrophoneOn, AnInputRemovedWhileRecordingLeavesSilenceAndTheRecordingGoesOn)
{
    playBoth();
    makeRecorder();
    recorder->setSystemSound(true);
    recorder->setMicrophone(true);
    recorder->setMicrophoneDevice("mic");
    ASSERT_TRUE(startRecording());
    keepRecording(1500ms);
    ASSERT_EQ(std::system("pactl unload-module module-remap-source"), 0);
    keepRecording(2500ms);
    EXPECT_EQ(recorder->phase(), Phase::recording) << "a lost input is no failure";
    ASSERT_TRUE(stopRecording());

    EXPECT_EQ(recorder->error(), std::nullopt);
    EXPECT_NE(recorder->notice().find("（麦克风已断开）"), std::string::npos) << recorder->notice();
    ASSERT_EQ(movies().size(), 1u);
    const auto file = movies().front();
    EXPECT_NEAR(probeSoundPackets(file).trackSeconds, probeVideoPackets(file).trackSeconds, 0.05);
    // Before the removal both pitches, after it the system sound alone, in its place.
    const Sound mix = readSound(file);
    const auto second = static_cast<std::size_t>(mix.rate);
    ASSERT_GT(mix.left.size(), 3 * second) << "the input went at 1.5 s of 4";
    const auto before = std::span<const float>(mix.left).subspan(second / 4, second);
    const auto after = std::span<const float>(mix.left).subspan(mix.left.size() - second - second / 4, second);
    EXPECT_GT(toneLevel(before, kVoiceHz, mix.rate), 0.2) << "the voice before the removal";
    EXPECT_LT(toneLevel(after, kVoiceHz, mix.rate), 0.02) << "the voice after the removal";
    EXPECT_GT(toneLevel(after, kSystemHz, mix.rate), 0.2) << "the system sound after the removal";
}

// When a tone is first heard on a track, in the file's time: the first 20 ms that hold it.
std::optional<double> firstHeard(const Sound& sound, double hertz)
{
    const auto window = static_cast<std::size_t>(sound.rate / 50);
    for (std::size_t at = 0; at + window <= sound.left.size(); at += window)
        if (levelAt(std::span<const float>(sound.left).subspan(at, window), hertz, sound.rate) > 0.2)
            return sound.timeOf(at);
    return std::nullopt;
}

struct StartCase {
    const char* name;
    Quality quality;
    bool systemSound;
    std::string device;                // empty: the server's default input
    std::vector<std::size_t> voiceOn;  // the sound tracks that hold the voice
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class MicrophoneStart : public Microphone, public ::testing::WithParamInterface<std::tuple<SoundServer, StartCase>> {
protected:
    void SetUp() override { startServer(std::get<0>(GetParam())); }
    const StartCase& startCase() const { return std::get<1>(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(Inputs, MicrophoneStart,
                         ::testing::Combine(::testing::ValuesIn(kSoundServers),
                                            ::testing::Values(StartCase{"namedBesideTheSystemSound", Quality::editing,
                                                                        true, "mic", {0, 2}},
                                                              StartCase{"defaultAlone", Quality::compatible, false, "",
                                                                        {0}})),
                         [](const auto& info) {
                             return std::string(nameOf(std::get<0>(info.param))) + "_" +
                                    std::get<1>(info.param).name;
                         });

// The voice reaches the input through a sink, and its player keeps a long buffer, as a
// browser's call or a virtual cable does: that sink prepares its sound up to 2 s ahead, and a
// stream that joins the input meanwhile gets nothing until it prepares more. The voice is in
// the file from its first picture all the same, on its own track and in the mix, in every one
// of several recordings (each meets that wait at another point).
TEST_P(MicrophoneStart, TheVoiceIsInTheFileFromItsFirstPicture)
{
    constexpr int kRecordings = 3;
    constexpr double kLatestStart = 0.080;
    const auto system = root.path() / "system.wav";
    const auto voice = root.path() / "voice.wav";
    writeToneWav(system, kSystemHz, 60);
    writeToneWav(voice, kVoiceHz, 60);
    voicePlayer_ = startPlayer(voice, {"--device=voice"}, root.path() / "voice.log");  // paplay's own 2 s
    systemPlayer_ = startPlayer(system, {"--device=out", "--latency-msec=50"}, root.path() / "system.log");
    ASSERT_EQ(std::system("pactl suspend-sink out 1 && pactl suspend-sink out 0"), 0);
    makeRecorder();
    recorder->setQuality(startCase().quality);
    recorder->setSystemSound(startCase().systemSound);
    recorder->setMicrophone(true);
    recorder->setMicrophoneDevice(startCase().device);
    keepRecording(1s);  // both players run

    for (int recording = 1; recording <= kRecordings; ++recording) {
        SCOPED_TRACE("recording " + std::to_string(recording));
        ASSERT_TRUE(startRecording());
        keepRecording(1500ms);
        ASSERT_TRUE(stopRecording());
        EXPECT_EQ(recorder->error(), std::nullopt);
        const auto files = movies();
        ASSERT_EQ(files.size(), static_cast<std::size_t>(recording));
        const auto file = *std::max_element(files.begin(), files.end(), [](const auto& a, const auto& b) {
            return std::filesystem::last_write_time(a) < std::filesystem::last_write_time(b);
        });
        for (const std::size_t track : startCase().voiceOn) {
            const Sound sound = readSound(file, track);
            const auto heard = firstHeard(sound, kVoiceHz);
            ASSERT_TRUE(heard) << "no voice on sound track " << track + 1;
            std::printf("recording %d on %s: the voice from %.0f ms on sound track %zu\n", recording,
                        nameOf(server_), 1e3 * *heard, track + 1);
            EXPECT_LE(*heard, kLatestStart) << "sound track " << track + 1 << " begins without the voice";
        }
    }
}

// A suspended sink prepares nothing, so the input behind it hands over nothing at all: the start
// waits for it only so long, and the recording then goes on with the voice's track silent and
// nothing said.
TEST_P(MicrophoneOn, AnInputThatHandsOverNothingIsWaitedForOnlySoLong)
{
    ASSERT_EQ(std::system("pactl suspend-sink voice 1"), 0);
    makeRecorder();
    recorder->setSystemSound(false);
    recorder->setMicrophone(true);
    recorder->setMicrophoneDevice("mic");
    ASSERT_TRUE(startRecording());
    keepRecording(1500ms);
    ASSERT_TRUE(stopRecording());
    EXPECT_EQ(recorder->error(), std::nullopt);
    EXPECT_EQ(recorder->notice().find("麦克风已断开"), std::string::npos) << recorder->notice();
    ASSERT_EQ(movies().size(), 1u);
    const auto file = movies().front();
    EXPECT_NEAR(probeSoundPackets(file).trackSeconds, probeVideoPackets(file).trackSeconds, 0.05);
    EXPECT_LT(toneLevel(readSound(file).left, kVoiceHz, 48000), 0.02);
}

// Flashes with beeps, the beeps taking turns between the system output and the input's sink:
// in the editing master every flash's beep is within 40 ms of it on the mix, and on its own
// source's track; and the mix holds each beep where its source's track does (each track starts
// at the first picture on its own, so a track that starts off by a few ms shows here). Each
// source has its own latency to take out: a monitor gets sound before its sink plays it, and
// the input is a remap of the second sink's monitor.
TEST_P(MicrophoneOn, EachSourceStaysWithThePictureOnItsTrackAndInTheMix)
{
    constexpr int kFps = 60;  // a flash's time in the file is known to within half a frame
    constexpr auto kPeriod = std::chrono::microseconds(1'010'000);  // off the frame grid
    constexpr double kTolerance = 0.040;
    constexpr std::size_t kSystem = 0, kVoice = 1;  // the source's outputs, in turn
    makeRecorder();
    recorder->setQuality(Quality::editing);
    recorder->setSystemSound(true);
    recorder->setMicrophone(true);
    recorder->setMicrophoneDevice("mic");
    recorder->setCursor(false);
    recorder->setFps(kFps);
    FlashBeepSource source(kPeriod, {{"out"}, {"voice"}});
    ASSERT_TRUE(startRecording());
    keepRecording(21s);
    ASSERT_TRUE(stopRecording());
    source.stop();
    EXPECT_EQ(recorder->error(), std::nullopt);

    const auto events = source.events();
    ASSERT_EQ(movies().size(), 1u);
    const auto file = movies().front();
    ASSERT_EQ(soundTrackNames(file).size(), 3u);
    const double duration = readIndex(file).durationSeconds;
    const std::vector<double> flashes = flashOnsets(file, kFps);
    ASSERT_FALSE(flashes.empty()) << "no flash was recorded";
    const double origin = fileOrigin(flashes, events);

    struct TrackCheck {
        std::size_t track;
        const char* name;
        std::optional<std::size_t> output;  // whose beeps it holds; nullopt: every one
    };
    std::vector<std::vector<double>> beepsOn(3);
    for (const TrackCheck& check : {TrackCheck{0, "mix", std::nullopt}, TrackCheck{1, "电脑声音", kSystem},
                                    TrackCheck{2, "麦克风", kVoice}}) {
        SCOPED_TRACE(check.name);
        auto& beeps = beepsOn[check.track];
        beeps = soundOnsets(readSound(file, check.track), static_cast<float>(FlashBeepSource::kBeepAmplitude * 0.4), 0.3);
        ASSERT_FALSE(beeps.empty()) << "no beep on " << check.name;
        const auto offsets = beepOffsets(flashes, beeps, events, origin, check.output);
        // Every flash of these outputs drawn while the recording ran is in the file (one at
        // either end may or may not be).
        const auto within = [&](double at) { return at > 0.1 && at < duration - 0.1; };
        const auto drawn = std::count_if(events.begin(), events.end(), [&](const auto& e) {
            return (!check.output || e.output == *check.output) && within(seconds(e.flashNs) - origin);
        });
        const auto recorded =
            std::count_if(offsets.begin(), offsets.end(), [&](const BeepOffset& o) { return within(o.flash); });
        EXPECT_EQ(recorded, drawn) << "flashes lost";
        ASSERT_FALSE(offsets.empty());
        double least = INFINITY, most = -INFINITY, sum = 0;
        for (const BeepOffset& offset : offsets) {
            least = std::min(least, offset.error);
            most = std::max(most, offset.error);
            sum += offset.error;
            EXPECT_NEAR(offset.error, 0.0, kTolerance)
                << "the flash at " << offset.flash << " s, beeped on output " << offset.output;
        }
        std::printf("%s on %s: sound minus picture %+.1f ms on average over %zu flashes, from %+.1f to %+.1f ms\n",
                    check.name, nameOf(server_), 1e3 * sum / static_cast<double>(offsets.size()), offsets.size(),
                    1e3 * least, 1e3 * most);
    }

    // The mix adds each source where the source's own track has it.
    for (const std::size_t track : {1u, 2u}) {
        double apart = 0;
        for (const double beep : beepsOn[track]) {
            const double inMix = nearestTime(beepsOn[0], beep);
            apart = std::max(apart, std::abs(inMix - beep));
            EXPECT_NEAR(inMix, beep, 0.001) << "the beep at " << beep << " s on sound track " << track + 1;
        }
        std::printf("sound track %zu against the mix: beeps up to %.2f ms apart\n", track + 1, 1e3 * apart);
    }
}

}  // namespace
}  // namespace tarvo::test
