#pragma once

#include "platform/WallClock.h"
#include "session/RecordingTiming.h"

#include <QTimer>

#include <functional>
#include <memory>

namespace tarvo {

// Ends a recording where its schedule says: once it holds `length` of recording (paused time
// not counted), or when the wall clock reaches `stopAt`. Calls `due` once, on the main thread,
// with how many seconds ago the planned end was: the file ends there, not when a busy machine
// got round to it.
class PlannedStop {
public:
    // `recorded` is the file's length so far, in seconds; it stands still while paused.
    PlannedStop(const Schedule& schedule, WallClock& clock, std::function<double()> recorded,
                std::function<void(double secondsLate)> due);

private:
    void checkLength();
    void fire(double secondsLate);

    WallClock& clock_;
    std::chrono::seconds length_{0};
    std::optional<WallClock::TimePoint> stopAt_;
    std::function<double()> recorded_;
    std::function<void(double)> due_;
    QTimer lengthTimer_;
    std::unique_ptr<WallAlarm> alarm_;
    bool fired_ = false;
};

}  // namespace tarvo
