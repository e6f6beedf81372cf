#pragma once

#include "session/MainThreadAwait.h"
#include "session/Phase.h"

#include <optional>

namespace tarvo {

// Where the recording session stands (its phase, and whether a start task runs) and the one
// place that says which action that allows. The window, the menu, the tray, the keys and the
// remote verbs ask it, and the recorder acts only where it allows.
class RecordingSession {
public:
    RecordingSession() = default;
    // A session as seen from outside: `startTask` says a start task runs.
    explicit RecordingSession(Phase phase, bool startTask = false);

    Phase phase() const { return phase_; }
    // True from a start until its start task ends: it lists sources and checks before the
    // countdown while still idle.
    bool hasStartTask() const { return startTask_.has_value(); }

    // Nothing started, nothing running, nothing being saved.
    bool atRest() const { return phase_ == Phase::idle && !startTask_; }
    // A recording runs or is paused: it has a file, a clock, and can be saved.
    bool underWay() const { return phase_ == Phase::recording || phase_ == Phase::paused; }

    bool canStart() const { return atRest(); }
    // A scheduled recording can start before its time.
    bool canStartNow() const { return phase_ == Phase::scheduled; }
    // Saving a recording under way.
    bool canStop() const { return underWay(); }
    // Whatever stands between a start and a saved file can be ended now: a countdown or a start
    // is withdrawn, a recording saved. A save under way ends by itself.
    bool canEnd() const { return !atRest() && phase_ != Phase::saving; }
    bool canCancelCountdown() const { return phase_ == Phase::countdown; }
    bool canCancelSchedule() const { return phase_ == Phase::scheduled; }
    bool canPause() const { return phase_ == Phase::recording; }
    bool canResume() const { return phase_ == Phase::paused; }
    bool canTogglePause() const { return underWay(); }
    // The settings and the sources may change only while nothing is prepared or recorded; a
    // scheduled recording is made with the settings of its start.
    bool canChangeSettings() const { return phase_ == Phase::idle || phase_ == Phase::scheduled; }

    // The recorder's side.
    void enter(Phase phase) { phase_ = phase; }
    void beginStartTask(CancelToken token) { startTask_ = std::move(token); }
    // Forgets the start task and hands it over (to be cancelled); none when none runs.
    std::optional<CancelToken> takeStartTask() { return std::exchange(startTask_, std::nullopt); }
    // A task that ends: forgotten unless a newer start has replaced it. True when it was the
    // current one.
    bool endStartTask(const CancelToken& token);

    friend bool operator==(const RecordingSession& a, const RecordingSession& b)
    {
        return a.phase_ == b.phase_ && a.startTask_.has_value() == b.startTask_.has_value();
    }

private:
    Phase phase_ = Phase::idle;
    std::optional<CancelToken> startTask_;
};

}  // namespace tarvo
