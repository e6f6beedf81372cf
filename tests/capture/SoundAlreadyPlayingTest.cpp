// Music or a video already playing when a recording starts is the normal case: the file has its
// sound from the first picture on, however much of it the player keeps buffered, whether all of
// the computer's sound is recorded or only the player's (on each kind of server).

#include "support/MovieAnalysis.h"
#include "RealRecorder.h"
#include "pulse/TonePlayer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace tarvo::test {
namespace {

struct PlayerBuffer {
    const char* name;
    std::optional<std::chrono::milliseconds> buffered;  // none: the server's default, about 2 s
};

void PrintTo(const PlayerBuffer& c, std::ostream* os) { *os << c.name; }

class SoundAlreadyPlaying : public RealRecorderTest,
                            public ::testing::WithParamInterface<std::tuple<SoundSource, PlayerBuffer>> {
protected:
    const SoundSource& source() const { return std::get<0>(GetParam()); }
    const PlayerBuffer& buffer() const { return std::get<1>(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(Players, SoundAlreadyPlaying,
                         ::testing::Combine(::testing::ValuesIn(kSoundSources),
                                            ::testing::Values(PlayerBuffer{"longBuffer", std::nullopt},
                                                              PlayerBuffer{"shortBuffer", 20ms})),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

TEST_P(SoundAlreadyPlaying, IsInTheFileFromItsFirstPictureToItsEnd)
{
    if (const auto missing = useSoundServer(source()))
        GTEST_SKIP() << *missing;
    // One application's streams are found and recorded once the recording starts; the system
    // sound's monitor is there before.
    const double latestStart = source().oneApplication ? 0.080 : 0.050;
    const TonePlayer player(buffer().buffered);
    // An idle null sink has prepared 2 s of silence, which plays before the player is heard;
    // then it prepares as much of the player's buffer as the player lets it.
    std::this_thread::sleep_for(2500ms);

    makeRecorder();
    recordSoundOf(source(), TonePlayer::kApplicationName);
    const auto recordingAsked = TonePlayer::Clock::now();
    ASSERT_TRUE(startRecording());
    keepRecording(3s);
    const auto stopAsked = TonePlayer::Clock::now();  // the file ends here
    ASSERT_TRUE(stopRecording());
    ASSERT_EQ(movies().size(), 1u);
    const Sound sound = readSound(movies().front());
    // A player starved by a busy machine runs dry and the sink plays silence in its place: only
    // that much of the file may lack the tone (a run of silence touches one stretch more than it
    // fills at each end).
    const auto playerLost = player.silenceBetween(recordingAsked, stopAsked);
    const auto excused = static_cast<std::size_t>((playerLost.count() + 9) / 10)
                       + 2 * static_cast<std::size_t>(player.underrunsBetween(recordingAsked, stopAsked));
    const std::string playerSays = player.lossBetween(recordingAsked, stopAsked);

    constexpr float kLoud = 0.25f;  // the tone peaks at 0.5
    const auto loud = std::find_if(sound.left.begin(), sound.left.end(), [&](float v) { return std::abs(v) > kLoud; });
    ASSERT_NE(loud, sound.left.end()) << "the tone was not recorded";
    const auto firstLoud = static_cast<std::size_t>(loud - sound.left.begin());
    std::printf("first audible sound at %.1f ms of %.2f s\n", sound.timeOf(firstLoud) * 1e3,
                sound.timeOf(sound.left.size()));
    EXPECT_LT(sound.timeOf(firstLoud), latestStart + std::chrono::duration<double>(playerLost).count())
        << "the file is silent at its start; " << playerSays;
    // Over all of it: where the player ran dry, a short stretch may hold more silence than tone.
    EXPECT_EQ(dominantFrequency(std::span<const float>(sound.left).subspan(firstLoud), sound.rate), 440);

    // The tone plays on to the end, but for the last tenth of a second, where the file's
    // picture may outlast the last sound the server delivered.
    const std::size_t stretch = static_cast<std::size_t>(sound.rate / 100);
    const std::size_t end = sound.left.size() - std::min(sound.left.size(), static_cast<std::size_t>(sound.rate / 10));
    std::size_t stretches = 0;
    std::vector<double> quiet;
    for (std::size_t at = firstLoud; at + stretch <= end; at += stretch, ++stretches) {
        const auto part = std::span<const float>(sound.left).subspan(at, stretch);
        if (std::none_of(part.begin(), part.end(), [&](float v) { return std::abs(v) > kLoud; }))
            quiet.push_back(sound.timeOf(at));
    }
    std::printf("%zu of %zu stretches without the tone; %s\n", quiet.size(), stretches, playerSays.c_str());
    EXPECT_GT(stretches, static_cast<std::size_t>(200)) << "less than 2 s of sound";
    EXPECT_LE(quiet.size(), excused) << quiet.size() << " of " << stretches << " stretches lack the tone, the first at "
                                     << (quiet.empty() ? 0.0 : quiet.front()) << " s; " << playerSays;
}

}  // namespace
}  // namespace tarvo::test
