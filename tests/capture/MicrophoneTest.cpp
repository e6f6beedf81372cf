// A microphone beside the system sound, on a private sound server (PulseAudio, and PipeWire
// with its PulseAudio server) whose input is a remapped monitor of a second null sink (so it is
// an input, not a monitor) playing another pitch than the system sound: which pitch lands on
// which track, the tracks' lengths, an input missing at the start and one removed while
// recording.

#include "platform/AudioCapture.h"
#include "support/MovieAnalysis.h"
#include "support/ProbedPackets.h"
#include "RealRecorder.h"
#include "session/SessionFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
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
        systemPlayer_ = startPlayer(system, {"--device=out", "--latency-msec=50"}, root.path() / "system.log");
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
    const auto inputs = listAudioInputs();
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

}  // namespace
}  // namespace tarvo::test
