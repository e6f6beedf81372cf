/*
 * Drives a real Recorder for the capture tests by starting an operation and then running the event
 * loop until the recorder's phase or the returned result settles. Output goes to a temporary
 * folder that is also where finished movies are looked up. The sound server is chosen through the
 * environment, so a private one has to be set up before the recorder or a player is made. Starting
 * and stopping report their outcome as assertion results, and teardown winds down whatever a test
 * left running.
 */
#include "RealRecorder.h"

#include "platform/AudioCapture.h"
#include "platform/pulse/PulseServices.h"
#include "platform/x11/X11Services.h"
#include "session/SessionFixture.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace tarvo::test {

namespace fs = std::filesystem;

RealRecorderTest::RealRecorderTest()
{
    folder = root.path() / "Recordings";
    preferences.values[Recorder::kFolderPreferenceKey] = folder.string();
    locations.movies = root.path() / "Videos";
}

RealRecorderTest::~RealRecorderTest()
{
    // A test that was skipped before makeRecorder() has nothing to wind down.
    if (!recorder)
        return;
    // A test that failed half-way still ends its recording before the recorder goes.
    if (recorder->session().underWay()) {
        EXPECT_TRUE(stopRecording());
    }
    // Idle alone is not enough: a start task can still be pending in that phase, so both
    // conditions must hold before the recorder is destroyed.
    EXPECT_TRUE(runUntil([&] { return recorder->phase() == Phase::idle && !recorder->hasStartTask(); }));
    recorder.reset();
}

std::optional<std::string> RealRecorderTest::sharedServersMissing()
{
    const char* display = std::getenv("DISPLAY");
    // An empty DISPLAY counts as unset.
    if (!display || !*display)
        return "no DISPLAY: needs the test X server (run through scripts/test)";
    return sharedServerMissing();
}

std::optional<std::string> RealRecorderTest::useSoundServer(const SoundSource& source)
{
    if (!source.privateServer)
        return sharedServersMissing();
    // Only the sound server is private; the X server is still the shared one, so DISPLAY is needed
    // here too.
    if (const char* display = std::getenv("DISPLAY"); !display || !*display)
        return "no DISPLAY: needs the test X server (run through scripts/test)";
    if (auto missing = privateServerMissing(*source.privateServer))
        return missing;
    try {
        privateServer.emplace(std::vector<std::string>{"module-null-sink sink_name=out rate=48000"}, *source.privateServer);
    } catch (const std::exception& error) {
        return std::string(nameOf(*source.privateServer)) + " could not be started: " + error.what();
    }
    // Set before pactl runs, because the child process inherits the environment and so reaches the
    // private server.
    serverAddress.emplace("PULSE_SERVER", privateServer->address());
    if (std::system("pactl set-default-sink out") != 0) {
        // Recorded as a failure as well as returned, so a caller that skips on the returned reason
        // cannot hide it.
        ADD_FAILURE() << "the private server took no default output";
        return "no default output";
    }
    return std::nullopt;
}

void RealRecorderTest::recordSoundOf(const SoundSource& source, const std::string& application)
{
    recorder->setSystemSound(true);
    // An empty list stands for the whole computer's sound, so `application` is ignored for the
    // "system" source.
    recorder->setSoundApplications(source.oneApplication ? std::vector<std::string>{application}
                                                         : std::vector<std::string>{});
}

Recorder& RealRecorderTest::makeRecorder()
{
    capture = x11::makeCaptureService(pulse::makeComputerSoundCapture);
    RecorderServices services = recorderServices(*capture);
    services.makeMicrophone = pulse::makeMicrophoneCapture;
    services.makeSystemSound = pulse::makeComputerSoundCapture;
    recorder = std::make_unique<Recorder>(std::move(services));
    recorder->setCountdownEnabled(false);
    recorder->setQuality(Quality::compatible);
    recorder->setFps(30);
    auto listing = recorder->loadSources();
    EXPECT_TRUE(runUntil([&] { return listing.isReady(); }));
    // The message is evaluated only when the expectation fails, which is exactly when error()
    // holds a value to dereference.
    EXPECT_FALSE(recorder->error()) << *recorder->error();
    return *recorder;
}

::testing::AssertionResult RealRecorderTest::startRecording()
{
    recorder->start();
    runUntil([&] {
        return recorder->phase() == Phase::recording
            || (recorder->phase() == Phase::idle && !recorder->hasStartTask());
    });
    // The wait also ends when a start falls back to idle, or at its time limit, so the phase
    // decides the outcome.
    if (recorder->phase() != Phase::recording)
        return ::testing::AssertionFailure() << "no recording: " << recorder->error().value_or("(no error)");
    return ::testing::AssertionSuccess();
}

void RealRecorderTest::keepRecording(std::chrono::milliseconds duration) { runFor(duration); }

::testing::AssertionResult RealRecorderTest::stopRecording()
{
    auto stopping = recorder->stop();
    if (!runUntil([&] { return stopping.isReady(); }))
        return ::testing::AssertionFailure() << "the stop did not end";
    if (recorder->phase() != Phase::idle)
        return ::testing::AssertionFailure() << "not idle after the stop";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult RealRecorderTest::stopsByItself(std::chrono::milliseconds timeout)
{
    if (!runUntil([&] { return recorder->phase() == Phase::idle && !recorder->hasStartTask(); }, timeout))
        return ::testing::AssertionFailure() << "still recording after " << timeout.count() << " ms";
    return ::testing::AssertionSuccess();
}

std::unique_ptr<ChildProcess> playLowLatency(const fs::path& file)
{
    auto player = startPlayer(file, {"--latency-msec=50"}, file.string() + ".log");
    // Suspending and resuming must follow the player's start, since it discards what the sink had
    // rendered ahead; `&&` makes a failure of either step show as a non-zero status.
    EXPECT_EQ(std::system("pactl suspend-sink @DEFAULT_SINK@ 1 && pactl suspend-sink @DEFAULT_SINK@ 0"), 0);
    return player;
}

std::vector<fs::path> RealRecorderTest::movies() const
{
    std::vector<fs::path> found;
    // Names are not filtered by extension here, so a test expecting one movie also notices another
    // listed file.
    for (const auto& name : filesIn(folder))
        found.push_back(folder / name);
    return found;
}

}  // namespace tarvo::test
