/*
 * Reduces the recorder to a phase word, a count of seconds and file paths, and applies outside
 * commands to it. stateOf takes the snapshot that statusLine and statusJson format. perform checks
 * a command against what the session permits and then calls one of the supplied Actions, which
 * recorderActions binds to the recorder itself. A refusal comes back as text to show, and an empty
 * result means the command was accepted.
 */
#include "app/RemoteControl.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

namespace tarvo::remote {

namespace {

constexpr const char* kAlreadyRecording = "已经在录制中";
constexpr const char* kAlreadyStarting = "录制正在开始";
constexpr const char* kStillSaving = "正在保存上一段录屏，请稍后再试";
constexpr const char* kNoRecording = "当前没有进行中的录制";
constexpr const char* kNothingToCancel = "当前没有定时或倒计时可以取消";
constexpr const char* kRunCannotStart = "这个命令行录制已经结束，不能再开始新的录制";

std::string phaseName(const Recorder& recorder)
{
    switch (recorder.phase()) {
    case Phase::idle:
        return "idle";
    case Phase::scheduled:
        return "scheduled";
    case Phase::countdown:
    case Phase::starting:
        return "countdown";
    case Phase::recording:
        return "recording";
    case Phase::paused:
        return "paused";
    case Phase::saving:
        return "saving";
    }
    return "idle";
}

}  // namespace

State stateOf(const Recorder& recorder)
{
    State state;
    state.phase = phaseName(recorder);
    // When neither branch applies, seconds stays 0 and file stays empty.
    if (recorder.session().underWay()) {
        state.seconds = static_cast<long long>(std::floor(recorder.recordedSeconds()));
        if (recorder.recordingFile())
            state.file = recorder.recordingFile()->string();
    } else if (recorder.phase() == Phase::scheduled) {
        // Time left is rounded up where time recorded is rounded down: 0.2 s before the start
        // still reads 1, so 0 is not shown early, while 73.9 s recorded reads 73.
        state.seconds = static_cast<long long>(std::ceil(recorder.secondsToStart()));
    }
    if (recorder.latest())
        state.lastSaved = recorder.latest()->string();
    return state;
}

std::string statusLine(const State& state)
{
    return state.phase + " " + std::to_string(state.seconds);
}

std::string statusJson(const State& state)
{
    QJsonObject object{{"phase", QString::fromStdString(state.phase)}, {"seconds", state.seconds}};
    if (!state.file.empty())
        object.insert("file", QString::fromStdString(state.file));
    if (!state.lastSaved.empty())
        object.insert("lastSaved", QString::fromStdString(state.lastSaved));
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

// The lambdas keep a reference, so the recorder must outlive the returned Actions.
Actions recorderActions(Recorder& recorder)
{
    return {
        .start = [&recorder] { recorder.start(); },
        .startNow = [&recorder] { recorder.start(); },
        // Whatever stands between the start and the saved file: a countdown is cancelled, a
        // start abandoned, a recording saved.
        .stop = [&recorder] { recorder.requestStopForTermination([] {}); },
        .pause = [&recorder] { recorder.pause(); },
        .resume = [&recorder] { recorder.resume(); },
    };
}

// Only start and startNow may be left empty; the other actions are called without a test, and
// calling an empty std::function throws.
std::optional<std::string> perform(Command command, const RecordingSession& session, const Actions& actions)
{
    // Resolved before the switch, so a toggle meets the same checks and refusals as the start or
    // stop it stands for.
    if (command == Command::toggle)
        command = session.canStart() ? Command::start : Command::stop;
    switch (command) {
    case Command::start:
        // Tried before the refusals below; without a startNow action the request falls through to
        // them.
        if (session.canStartNow() && actions.startNow) {
            actions.startNow();
            return std::nullopt;
        }
        if (session.underWay())
            return kAlreadyRecording;
        if (session.phase() == Phase::saving)
            return kStillSaving;
        if (!session.canStart())
            return kAlreadyStarting;
        // Tested after the phase checks, so a run that is still recording answers that it is
        // recording, not that it has ended.
        if (!actions.start)
            return kRunCannotStart;
        actions.start();
        return std::nullopt;
    case Command::stop:
        if (session.atRest())
            return kNoRecording;
        if (session.canEnd())
            actions.stop();
        return std::nullopt;
    case Command::cancel:
        // cancel shares the stop action, which would also end a recording, so this check is what
        // limits it to a schedule or a countdown.
        if (!session.canCancelSchedule() && !session.canCancelCountdown())
            return kNothingToCancel;
        actions.stop();
        return std::nullopt;
    case Command::pause:
    case Command::resume:
        if (!session.canTogglePause())
            return kNoRecording;
        if (command == Command::pause && session.canPause())
            actions.pause();
        else if (command == Command::resume && session.canResume())
            actions.resume();
        return std::nullopt;
    case Command::toggle:
        break;
    }
    return std::nullopt;
}

}  // namespace tarvo::remote
