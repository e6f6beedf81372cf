#pragma once

#include "pulse/PulseServers.h"
#include "session/Recorder.h"
#include "support/FakeDesktop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

namespace tarvo::test {

using namespace std::chrono_literals;

// Whose sound a recording takes, and from which server: all of the computer's sound from the
// server scripts/test starts, or one application's from a server of the test's own of each kind
// (a null sink "out" its default output), so that a sound test runs against each.
struct SoundSource {
    const char* name;
    std::optional<SoundServer> privateServer;  // none: the shared server
    bool oneApplication = false;
};
inline void PrintTo(const SoundSource& source, std::ostream* os) { *os << source.name; }
inline const SoundSource kSoundSources[] = {{"system", std::nullopt, false},
                                            {"pulseaudioApplication", SoundServer::pulseaudio, true},
                                            {"pipewireApplication", SoundServer::pipewire, true}};

// The real Recorder on the real X11 capture service with PulseAudio sound, writing real files
// with the FFmpeg writer into a fresh folder. Only the desktop's own services (power, file
// manager, settings, dialogs) are fakes: they play no part in capturing.
class RealRecorderTest : public ::testing::Test, protected FakeDesktop {
protected:
    RealRecorderTest();
    ~RealRecorderTest() override;

    // Why the servers scripts/test starts cannot be used; nullopt when they can.
    static std::optional<std::string> sharedServersMissing();
    // Makes `source`'s sound server the one the environment names (before any player or the
    // recorder is made); why it cannot be had, else nullopt.
    std::optional<std::string> useSoundServer(const SoundSource& source);
    // On the recorder made: records the system sound, only `application`'s when `source` says so.
    void recordSoundOf(const SoundSource& source, const std::string& application);

    // The recorder on the X server and sound server the environment names now, with its
    // sources listed, no countdown and the fastest preset at 30 fps.
    Recorder& makeRecorder();
    // Starts and waits until it records.
    ::testing::AssertionResult startRecording();
    // Records for `duration` while the event loop runs.
    void keepRecording(std::chrono::milliseconds duration);
    // Stops and waits for the save.
    ::testing::AssertionResult stopRecording();
    // Waits until the recorder has stopped by itself and saved.
    ::testing::AssertionResult stopsByItself(std::chrono::milliseconds timeout = 20s);

    // The movies in the output folder.
    std::vector<std::filesystem::path> movies() const;

    TemporaryFolder root;
    std::filesystem::path folder;  // root/"Recordings"
    std::optional<PrivatePulseServer> privateServer;
    std::optional<ScopedEnvironment> serverAddress;
    std::unique_ptr<CaptureService> capture;
    std::unique_ptr<Recorder> recorder;
};

// Plays a sound file into the default output of the sound server the environment names, and
// returns once it plays.
//
// Call it before the recording starts. The null sink of the test servers renders as far ahead
// as its streams let it (2 s while none asks for less) and then sleeps, so a recording stream
// that joins meanwhile hears nothing for up to 2 s (a recording's first picture waits that long
// while something plays). The player asks for little latency, and the sink is suspended and
// resumed once it plays, which throws away what was rendered ahead: sound then reaches a
// recording from its first moment, and the recording starts at once.
std::unique_ptr<ChildProcess> playLowLatency(const std::filesystem::path& file);

}  // namespace tarvo::test
