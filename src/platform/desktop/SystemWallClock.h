#pragma once

#include "platform/WallClock.h"

namespace tarvo {

// The system's real-time clock. Its alarms are timerfds on CLOCK_REALTIME at an absolute time,
// which the kernel fires when the time is reached, also across a suspend, and cancels when the
// clock is set, so that they are armed again against the new time.
class SystemWallClock : public WallClock {
public:
    TimePoint now() const override;
    std::unique_ptr<WallAlarm> alarmAt(TimePoint at, std::function<void()> ring) override;
};

}  // namespace tarvo
