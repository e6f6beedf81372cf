#pragma once

#include "session/Recorder.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

// The running recorder as other programs see it: its state in the words a script reads, and
// what each command does in each phase. The D-Bus service and the command-line verbs both
// keep to these rules.
namespace tarvo::remote {

// The well-known name, object path and interface the running application offers on the
// session bus.
inline constexpr const char* kServiceName = "io.github.TarvoCapture";
inline constexpr const char* kObjectPath = "/io/github/TarvoCapture";
inline constexpr const char* kInterface = "io.github.TarvoCapture.Recorder";
inline constexpr const char* kRefusedError = "io.github.TarvoCapture.Error.Refused";

inline constexpr const char* kNothingRunning = "没有正在运行的 Tarvo录屏";

struct State {
    // idle, scheduled, countdown (also while the capture is being prepared), recording, paused,
    // saving.
    std::string phase = "idle";
    // Recorded so far; scheduled, the seconds until the start.
    long long seconds = 0;
    std::string file;       // the file being recorded; empty when none
    std::string lastSaved;  // the last saved file; empty when none

    bool operator==(const State&) const = default;
};

State stateOf(const Recorder& recorder);

// "recording 73".
std::string statusLine(const State& state);
// {"phase":"recording","seconds":73,"file":"…","lastSaved":"…"}; file and lastSaved only when
// there is one.
std::string statusJson(const State& state);

// `cancel` withdraws a schedule or a countdown and nothing else; `stop` ends whatever runs.
enum class Command { start, stop, cancel, pause, resume, toggle };

// How this process's session carries out a command once it is allowed. A run of `record`
// has its own way to stop and to pause, and no way to start another recording.
struct Actions {
    std::function<void()> start;  // none: a start is refused
    std::function<void()> startNow;  // a scheduled recording starts before its time
    std::function<void()> stop;
    std::function<void()> pause;
    std::function<void()> resume;
};

// What the window does: the recorder's own start, stop, pause and resume.
Actions recorderActions(Recorder& recorder);

// Carries out `command` where the session stands; the reason when it is refused. Pausing what
// is paused, resuming what runs and stopping what is being saved are done already.
std::optional<std::string> perform(Command command, const RecordingSession& session, const Actions& actions);

}  // namespace tarvo::remote
