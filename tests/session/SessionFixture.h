#pragma once

#include "platform/PixelBuffer.h"
#include "session/Recorder.h"
#include "support/FakeDesktop.h"
#include "support/Printing.h"
#include "support/ScriptedCaptureService.h"
#include "support/TmpfsMount.h"
#include "platform/ffmpeg/FFmpegServices.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvo {
inline void PrintTo(Phase phase, std::ostream* os)
{
    static const char* const names[] = {"idle", "countdown", "starting", "recording", "paused", "saving", "scheduled"};
    *os << names[static_cast<int>(phase)];
}
}  // namespace tarvo

namespace tarvo::test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Long enough for a loaded machine running sanitizers; a hang still ends the test.
constexpr auto kPatience = 30s;

// Runs the main event loop until `done` holds (true) or `timeout` passes (false).
bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = kPatience);
// Runs the main event loop for a while.
void runFor(std::chrono::milliseconds duration);

// The files a folder holds (none when it does not exist), by name.
std::vector<std::string> filesIn(const fs::path& folder);

// A recorder on the scripted capture service and fake desktop services, writing real files with
// the FFmpeg writer into a fresh temporary folder. By default the desktop has one 320 × 180
// display (id 1) and one 200 × 120 window (id 11, "Editor" · "Notes").
class SessionTest : public ::testing::Test, protected FakeDesktop {
protected:
    SessionTest();
    ~SessionTest() override;

    // Builds the recorder on the services below; later changes to them (the writer factory and
    // the space meter included) still reach it.
    Recorder& makeRecorder();

    // Lists the sources and records without a countdown until the phase is `recording`.
    ::testing::AssertionResult startRecording();
    // Waits until the capture has delivered a picture: a recording stopped before its first
    // picture (which a busy machine delays) has nothing to save.
    ::testing::AssertionResult firstPictureDelivered();
    // Stops and waits for the save; the host time just before the stop is kept in stopRequestedAt.
    ::testing::AssertionResult stopRecording();
    // Waits until the recorder is idle with no start task and nothing prepared left.
    ::testing::AssertionResult settles();

    // Mounts a fresh tmpfs at `dir` (created); false where mounting is not allowed.
    bool mountTmpfs(const fs::path& dir, const std::string& options, bool readOnly = false);

    fs::path root;    // removed afterwards
    fs::path folder;  // the stored output folder, root/"Recordings"

    ScriptedCaptureService capture;
    AssetWriterFactory makeWriter = ffmpeg::makeAssetWriter;
    SpaceMeter measureSpace = availableDiskSpace;
    // The sound server check before the countdown; none by default, as the scripted capture's
    // sound needs no server.
    std::function<void()> checkSystemSound;
    // The sound server's inputs as the recorder lists them; none: nothing is listed.
    std::function<std::vector<AudioInputDevice>()> listInputs;
    // The applications playing sound as the recorder lists them; none: none is offered.
    SoundApplicationLister listSoundApplications;
    // Inputs and the system sound on their own (for the level meters); none by default.
    std::function<std::unique_ptr<AudioCapture>(std::optional<std::string>)> makeMicrophone;
    ComputerSoundFactory makeSystemSound;
    std::optional<std::string> ownBundleIdentifier = std::string(sources::kOwnBundleIdentifier);

    std::unique_ptr<Recorder> recorder;
    MediaTime stopRequestedAt;  // host time read right before stop()
    MediaTime stopReturnedAt;   // host time when stop() first suspended

private:
    std::vector<std::unique_ptr<TmpfsMount>> mounts_;
};

// Every distinct (phase, countdown) the recorder passes through, with its time since the log began.
class PhaseLog {
public:
    struct Entry {
        Phase phase;
        int countdown;
        std::chrono::steady_clock::duration at;
    };
    explicit PhaseLog(Recorder& recorder);
    ~PhaseLog() { QObject::disconnect(connection_); }
    PhaseLog(const PhaseLog&) = delete;
    PhaseLog& operator=(const PhaseLog&) = delete;
    const std::vector<Entry>& entries() const { return entries_; }
    bool passedThrough(Phase phase) const;

private:
    std::chrono::steady_clock::time_point begun_ = std::chrono::steady_clock::now();
    std::vector<Entry> entries_;
    QMetaObject::Connection connection_;
};

// The number of dropped frames a saved notice names ("（N 帧丢弃…）"); 0 without one.
int64_t droppedIn(const std::string& notice);

// The average colour of a picture's lower half, where the scripted frames are one solid colour.
ScriptedCaptureService::Colour lowerHalfColour(const PixelBuffer& picture);

// True when every channel is within `tolerance` (lossy coding moves colours a little).
bool closeColours(const ScriptedCaptureService::Colour& a, const ScriptedCaptureService::Colour& b, int tolerance = 12);

}  // namespace tarvo::test
